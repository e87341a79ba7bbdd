// The lock files git and libgit2 leave in a private repository when the process writing through
// them is killed (the app itself, or a git it or the agent started): each would refuse every later
// write of its kind ("the index is locked", "cannot lock ref") for good. Two sweeps take them away,
// both only in the app's own repositories and never a lock some live process may own
// (`lock_owners.h`: one that holds it open, or a live git working in that repository, which keeps
// its index lock closed while its hook runs), whatever the lock's time says:
//  - the first look at a repository folder in a run (`sweep_locks_of_earlier_runs`, from the git
//    runner before a git starts there and from every libgit2 open): the locks made before this run
//    started, which no writer of this run can be finishing;
//  - a write that failed on a lock (`sweep_lock_if_orphaned`, then one more attempt); the Save
//    judges `main`'s lock so before its snapshot, while no git of its own runs beside it (its look
//    at the session would count as a git working in the repository), and after a snapshot that
//    failed with it standing, once that git has ended (`sessions/save.h`).
// A lock is removed only while it is still the file that was judged (same device and inode).
//
// Thread-safety: every function may be called from any thread; the folders already looked at in
// this run are kept behind a mutex. The functions read /proc (every process's command name and
// open files), so they run on pool threads.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

#include "tolvane_git/lock_owners.h"

namespace tolvane_git {

// Removes `lock` when `busy` is false and it is orphaned (a regular file no live process may own:
// `lock_holder`), with the warning "Removed orphaned <lock> left by a killed process"; true when it
// was removed (or went meanwhile). A removal that fails is a warning "Failed to remove orphaned
// <lock>: <system text>" and answers false. A lock kept for a process that may own it names that
// process in `*kept_by` when given.
bool sweep_lock_if_orphaned(const std::filesystem::path& lock, bool busy = false,
                            std::optional<FileHolder>* kept_by = nullptr);

// The first look at a repository in this run: in its own folder (`own`: the index, HEAD) and its
// shared one (`common`: also the packed refs and every ref), each folder once per run (a forked
// child is a run of its own), removes the lock files made before this run started that no live
// process may own, each with the warning "Removed <lock> left by an earlier run".
void sweep_locks_of_earlier_runs(const std::filesystem::path& own, const std::filesystem::path& common);

// A lock a sweep left for a process that may own it.
struct KeptLock {
    std::filesystem::path lock;
    FileHolder holder;
};

// Every orphaned lock file (`sweep_lock_if_orphaned`) of those folders: the index, HEAD and, in
// `common`, the packed refs and every ref; how many were removed. The index's lock is left alone
// while a libgit2 index write of this process is in flight (`INDEX_WRITES_IN_FLIGHT`). For a
// libgit2 write that failed on a lock whose name libgit2 does not give. The locks kept for a
// process that may own them go to `*kept` when given.
std::size_t sweep_orphaned_locks(const std::filesystem::path& own, const std::filesystem::path& common,
                                 std::vector<KeptLock>* kept = nullptr);

}  // namespace tolvane_git
