// The lock files git and libgit2 leave in a private repository when the process writing through
// them is killed (the app itself, or a git it started): each would refuse every later write of
// its kind ("the index is locked", "cannot lock ref") for good. Two sweeps take them away, both
// only in the app's own repositories and never a lock some live process holds open:
//  - the first look at a repository folder in a run (`sweep_locks_of_earlier_runs`, from the git
//    runner before a git starts there and from every libgit2 open): the locks made before this run
//    started, which only an earlier run can have made;
//  - a write that failed on a lock (`sweep_lock_if_orphaned`, then one more attempt): a lock made
//    before this run started or `ORPHANED_LOCK_AGE` ago, which no writer of this run is still
//    finishing (git keeps a ref's lock closed for the moment between writing it and renaming it
//    into place; libgit2 and git keep an index lock open while they write).
//
// Thread-safety: every function may be called from any thread; the folders already looked at in
// this run are kept behind a mutex. The functions read /proc (every process's open files), so they
// run on pool threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>

namespace tolvane_git {

constexpr std::chrono::seconds ORPHANED_LOCK_AGE{60};

// Whether `lock` is a regular file that no live process holds open and that was made before this
// run started (`platform::run_started_at`) or `ORPHANED_LOCK_AGE` or more ago. A time in the
// future is never judged old.
bool lock_is_orphaned(const std::filesystem::path& lock);

// Removes `lock` when `busy` is false and it is orphaned, with the warning "Removed orphaned
// <lock> left by a killed process"; true when it was removed (or went meanwhile). A removal that
// fails is a warning "Failed to remove orphaned <lock>: <system text>" and answers false.
bool sweep_lock_if_orphaned(const std::filesystem::path& lock, bool busy = false);

// The first look at a repository in this run: in its own folder (`own`: the index, HEAD) and its
// shared one (`common`: also the packed refs and every ref), each folder once per run (a forked
// child is a run of its own), removes the lock files made before this run started that no live
// process holds open, each with the warning "Removed <lock> left by an earlier run".
void sweep_locks_of_earlier_runs(const std::filesystem::path& own, const std::filesystem::path& common);

// Every orphaned lock file (`sweep_lock_if_orphaned`) of those folders: the index, HEAD and, in
// `common`, the packed refs and every ref; how many were removed. For a libgit2 write that failed
// on a lock whose name libgit2 does not give.
std::size_t sweep_orphaned_locks(const std::filesystem::path& own, const std::filesystem::path& common);

}  // namespace tolvane_git
