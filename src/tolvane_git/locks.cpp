// Per-path git locks: two process-wide registries of fair locks, keyed by path.
#include "tolvane_git/locks.h"

#include <system_error>
#include <vector>

#include "tolvane_git/runner.h"
#include "workspaces/workspaces.h"

namespace tolvane_git {
namespace {

namespace fs = std::filesystem;

// Lives with the process: entries are never removed, and tasks may still hold locks at exit.
LockRegistry& worktree_locks() {
    static LockRegistry* r = new LockRegistry;
    return *r;
}

LockRegistry& main_locks() {
    static LockRegistry* r = new LockRegistry;
    return *r;
}

// The path rebuilt from its parts, so "/a/b/", "/a//b" and "/a/./b" all name "/a/b".
fs::path comparable(const fs::path& p) {
    fs::path out;
    for (const fs::path& part : p) {
        if (part.empty()) continue;
        if (part == "." && !out.empty()) continue;
        out /= part;
    }
    return out.empty() ? p : out;
}

}  // namespace

PathLock lock_for(LockRegistry& registry, const fs::path& key) {
    std::lock_guard<std::mutex> l(registry.mutex);
    PathLock& slot = registry.locks[comparable(key)];
    if (!slot) slot = std::make_shared<tasks::FairMutex>();
    return slot;
}

fs::path canonical_worktree_key(const fs::path& worktree) {
    std::error_code ec;
    fs::path existing = worktree;
    std::vector<fs::path> missing;  // the parts set aside, last first
    for (;;) {
        fs::path canonical = fs::canonical(existing, ec);
        if (!ec) {
            for (auto it = missing.rbegin(); it != missing.rend(); ++it) canonical /= *it;
            return canonical;
        }
        fs::path name = existing.filename();
        fs::path parent = existing.parent_path();
        if (name.empty() && parent != existing && existing.has_relative_path()) {
            existing = parent;  // a trailing separator: the same folder
            continue;
        }
        if (name.empty() || parent == existing || parent.empty()) return worktree;
        missing.push_back(name);
        existing = parent;
    }
}

PathLock worktree_index_lock(const fs::path& worktree) {
    return lock_for(worktree_locks(), canonical_worktree_key(worktree));
}

PathLock main_txn_lock(const fs::path& gitdir) { return lock_for(main_locks(), gitdir); }

PathLock index_lock_for(const fs::path& gitdir, const fs::path& worktree) {
    return workspaces::is_session_path(worktree) ? worktree_index_lock(worktree) : main_txn_lock(gitdir);
}

void log_locked_timing(const char* label, const fs::path& worktree, std::chrono::steady_clock::duration elapsed) {
    log_if_slow(label, worktree, elapsed);
}

}  // namespace tolvane_git
