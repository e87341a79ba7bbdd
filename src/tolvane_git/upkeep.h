// Upkeep of a private repository's object store, which nothing else keeps in bounds: every git
// child runs with git's own automatic upkeep off (see runner.h), and a snapshot of 100 new blobs
// or more writes a pack of its own, so over a long session the packs and loose objects pile up and
// every object look-up pays for each of them. Here, at a quiet moment of a repository (no
// operation on it for `config::upkeep_quiet_time()`, 10 s, and none running), the temporary object
// files no live writer owns are removed and, past a threshold (more than `MAX_PACKS` packs or an
// estimated `MAX_LOOSE_OBJECTS` loose objects), git's own repack packs the store into one pack.
//
// What counts as an operation: holding or waiting for one of the repository's path locks (its main
// lock or a session worktree's lock: `PathLockGuard` marks it, see locks.h) and the runner's git
// children on a known gitdir. Reads without a lock (the History, diffs) are not counted: a repack
// never takes an object away from under them (below).
//
// Nothing is lost to a repack, even one killed half-way or running beside an operation: it is
// `git repack -a -d --keep-unreachable`, which writes the new pack whole under a temporary name
// before naming it, and only then deletes the packs it read (never one made after it started) and
// the loose objects that pack now holds; unreachable objects of the old packs go into the new one
// too. Operations never wait for it: it takes none of the locks, and one that starts meanwhile
// goes ahead. The repack is stopped (its process group killed) when the app quits, so quitting
// never waits for it beyond the moment it takes to notice, and it never outlives the app.
//
// Thread-safety: every function may be called from any thread; `run_upkeep_if_due` and `repack`
// block (files, a git child) and run on pool threads. One upkeep of a repository runs at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "ground/result.h"

namespace tolvane_git {

// A repack is due past these: more packs than this, or about more loose objects than this.
inline constexpr std::size_t MAX_PACKS = 50;
inline constexpr std::size_t MAX_LOOSE_OBJECTS = 5000;
// A temporary object file that no writer holds (see `remove_abandoned_temporaries`) is removed
// only once it has not been written to for this long as well.
inline constexpr std::chrono::minutes UNHELD_TEMPORARY_AGE{60};
// How long one repack may take before it is ended (a kill loses nothing; the next quiet moment
// tries again).
inline constexpr std::chrono::minutes REPACK_TIME_LIMIT{30};

// Marks the file a writer is filling under a temporary name (a snapshot's pack, its index, a loose
// object) as owned for as long as the descriptor stays open: the upkeep never removes it. Made of
// an exclusive `flock`, which the system drops with the descriptor, so a writer that was killed
// owns nothing. Error: "lock temporary object file: <system text>".
tolvane::Status own_temporary(int fd);

// What the store holds now, found cheaply: the pack files in `objects/pack` counted, and the loose
// objects estimated as git's own `gc --auto` does, from a sample of the 256 loose-object folders.
struct StoreCounts {
    std::size_t packs = 0;
    std::size_t loose_estimate = 0;
};
StoreCounts count_store(const std::filesystem::path& gitdir);
bool repack_due(const StoreCounts& counts);

// Removes the temporary object files (`tmp_pack_*`, `tmp_idx_*`, `tmp_obj_*`, libgit2's
// `tmp_object_git2_*` and git repack's `.tmp-*`) in `objects`, `objects/pack` and each loose-object
// folder, that no writer owns and that were last written before `now - UNHELD_TEMPORARY_AGE`.
// A writer owns one it holds with `own_temporary` or holds open (git receiving a pack keeps it
// open), and, for git's own names (all but libgit2's), while any live git works in the repository
// (`git_working_in`: git closes its file before it renames it into place). Answers how many were
// removed.
std::size_t remove_abandoned_temporaries(const std::filesystem::path& gitdir,
                                         std::chrono::system_clock::time_point now);

// The first lock file of the repository (in the gitdir, its `objects/info`, its `refs` and its
// worktrees' folders) that another program may own (`lock_holder`: a live process has it open,
// or a live git works where it belongs), whatever its time. Empty when there is none.
std::filesystem::path lock_held_elsewhere(const std::filesystem::path& gitdir);

// `git repack -a -d --keep-unreachable` of the store with the runner's configuration, ended at
// `REPACK_TIME_LIMIT`, when `*stop` is set or when the app begins to quit (the child's group is
// killed at once). Errors: "git repack failed: <git's text>", "git repack timed out",
// "git repack stopped", "Failed to run git repack: <system text>".
tolvane::Status repack(const std::filesystem::path& gitdir, const std::atomic<bool>* stop = nullptr);

// One operation on a repository, from before it waits for its lock to its end: the repository has
// no quiet moment while one is alive. The last one to end sets the quiet-moment check of the
// repository on a timer. An empty gitdir marks nothing.
class RepositoryBusy {
public:
    explicit RepositoryBusy(std::filesystem::path gitdir);
    ~RepositoryBusy();
    RepositoryBusy(RepositoryBusy&& other) noexcept;
    RepositoryBusy& operator=(RepositoryBusy&&) = delete;
    RepositoryBusy(const RepositoryBusy&) = delete;
    RepositoryBusy& operator=(const RepositoryBusy&) = delete;

private:
    std::filesystem::path key_;
};

// What `run_upkeep_if_due` did.
enum class UpkeepOutcome {
    busy,          // an operation runs on the repository
    not_quiet,     // the last one ended less than the quiet time before `now`
    running,       // another upkeep of the repository runs
    not_due,       // nothing past the thresholds (abandoned temporaries removed)
    held_elsewhere,// another program holds one of its locks: left for a later quiet moment
    repacked,
    failed,        // the repack failed or was stopped; logged
};
std::string_view outcome_name(UpkeepOutcome outcome);

// The quiet-moment entry: when the repository at `gitdir` has been quiet since `now - quiet`
// (`quiet` defaults to `config::upkeep_quiet_time()`), removes the abandoned temporaries and, when
// a repack is due and no other program holds its locks, repacks it, on the calling thread.
// A repository no operation was ever marked on counts as quiet.
UpkeepOutcome run_upkeep_if_due(const std::filesystem::path& gitdir, std::chrono::steady_clock::time_point now);
UpkeepOutcome run_upkeep_if_due(const std::filesystem::path& gitdir, std::chrono::steady_clock::time_point now,
                                std::chrono::milliseconds quiet);

// The gitdir as the upkeep keys it (canonical where it exists, then lexically normal): two spellings
// of one repository meet in one record.
std::filesystem::path repository_key(const std::filesystem::path& gitdir);

}  // namespace tolvane_git
