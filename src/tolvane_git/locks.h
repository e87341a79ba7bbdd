// Per-path git locks: the application's own work on one repository waits for the work already
// running there instead of failing on git's `index.lock`. They are also how the repository's upkeep
// knows its quiet moments: a guard marks its repository busy. One lock per session worktree guards its
// index and files; one per project gitdir guards the transactions that move its main branch and the
// index work on the workspace folder itself. The runner never takes these locks; its callers do.
//
// Lock order: a gitdir's main lock before a worktree lock, never the other way round; nothing waits
// for a main lock while holding a worktree lock.
//
// Thread-safety: every function may be called from any thread. The registries sit behind plain
// mutexes held only for a lookup. The locks themselves are asynchronous locks in this runtime's
// sense: fair mutexes held on pool threads (never on the main thread), not re-entrant, released by
// dropping the guard.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "ground/result.h"
#include "tasks/sync.h"
#include "tolvane_git/upkeep.h"

namespace tolvane_git {

using PathLock = std::shared_ptr<tasks::FairMutex>;

// The private repository a lock guards work on (a main lock's gitdir; a worktree lock's gitdir as
// the worktree's `.git` file names it when the lock was last handed out); empty when unknown.
std::filesystem::path repository_of(const PathLock& lock);

// The owned guard: holding it holds the lock (and keeps the lock alive). From before it waits for
// the lock until it is dropped, its repository counts as busy for the upkeep (upkeep.h).
struct PathLockGuard {
    PathLock lock;
    RepositoryBusy busy;
    std::unique_lock<tasks::FairMutex> held;
    explicit PathLockGuard(PathLock l) : lock(std::move(l)), busy(repository_of(lock)), held(*lock) {}
};

// Keys to locks, created unlocked on first use and kept for the life of the process, so two
// tasks that ever name the same key always meet the same lock. Keys compare part by part: a
// trailing separator, doubled separators and inner "." parts make no difference.
struct LockRegistry {
    std::mutex mutex;
    std::map<std::filesystem::path, PathLock> locks;
};

// The key's lock, inserted unlocked when missing.
PathLock lock_for(LockRegistry& registry, const std::filesystem::path& key);

// The canonical worktree key: symbolic links resolved and made absolute; for a path that does not
// exist yet, its nearest existing ancestor canonicalised with the missing parts put back, so a
// worktree about to be created already has the lock it will keep. The path itself when no
// ancestor exists.
std::filesystem::path canonical_worktree_key(const std::filesystem::path& worktree);

// The lock of one session worktree's index and files, by its canonical key.
PathLock worktree_index_lock(const std::filesystem::path& worktree);
// The main-branch lock of one project gitdir, by the path as given (callers take the gitdir from
// the workspace store, so it is spelled the same everywhere).
PathLock main_txn_lock(const std::filesystem::path& gitdir);

// The lock library work on `worktree` needs: the worktree's lock for a session worktree, the
// gitdir's main lock for the workspace folder itself.
PathLock index_lock_for(const std::filesystem::path& gitdir, const std::filesystem::path& worktree);

// Logs one lock wait or one locked stretch of work ("index lock wait", "index lock work") when it
// took a second or more.
void log_locked_timing(const char* label, const std::filesystem::path& worktree,
                       std::chrono::steady_clock::duration elapsed);

// Runs blocking library work (checkpoint commits, status, diffs, restores, snapshots) under the
// lock `index_lock_for` chooses, on the calling pool thread, logging a slow wait and slow work.
// Answers the work's own result; an exception escaping the work becomes its error text.
template <class Work, class R = std::invoke_result_t<Work&>>
R with_index_lock(const std::filesystem::path& gitdir, const std::filesystem::path& worktree, Work work) {
    using Clock = std::chrono::steady_clock;
    const auto asked = Clock::now();
    PathLockGuard guard(index_lock_for(gitdir, worktree));
    const auto granted = Clock::now();
    log_locked_timing("index lock wait", worktree, granted - asked);
    auto finish = [&] { log_locked_timing("index lock work", worktree, Clock::now() - granted); };
    try {
        R result = work();
        finish();
        return result;
    } catch (const std::exception& e) {
        finish();
        return tolvane::fail(std::string("index work failed: ") + e.what());
    } catch (...) {
        finish();
        return tolvane::fail("index work failed");
    }
}

}  // namespace tolvane_git
