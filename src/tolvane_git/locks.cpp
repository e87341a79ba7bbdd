// Per-path git locks: two process-wide registries of fair locks, keyed by path.
#include "tolvane_git/locks.h"

#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "lib/write_atomic.h"
#include "private_folders/private_folders.h"
#include "tolvane_git/runner.h"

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

// The repository of each lock handed out, by the lock (locks are never removed, so the key stays).
struct Repositories {
    std::mutex mutex;
    std::map<const tasks::FairMutex*, fs::path> of;
};

Repositories& repositories() {
    static Repositories* r = new Repositories;
    return *r;
}

void note_repository(const PathLock& lock, const fs::path& gitdir) {
    std::lock_guard<std::mutex> l(repositories().mutex);
    repositories().of[lock.get()] = gitdir;
}

// The text after `prefix` on the first line of a small file, as a path (relative ones from
// `relative_to`); none when the file does not read so.
std::optional<fs::path> worktree_file_path(const fs::path& file, std::string_view prefix, const fs::path& relative_to) {
    auto text = tolvane::read_or_none(file, 4096);
    if (!text || text->rfind(prefix, 0) != 0) return std::nullopt;
    std::string value = text->substr(prefix.size());
    value = value.substr(0, value.find('\n'));
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.pop_back();
    if (value.empty()) return std::nullopt;
    const fs::path path(value);
    return path.is_absolute() ? path : relative_to / path;
}

// The common gitdir of a linked worktree, read from its `.git` file and that folder's `commondir`.
fs::path gitdir_of_worktree(const fs::path& worktree) {
    const auto own = worktree_file_path(worktree / ".git", "gitdir:", worktree);
    if (!own) return {};
    return worktree_file_path(*own / "commondir", "", *own).value_or(*own).lexically_normal();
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
    PathLock lock = lock_for(worktree_locks(), canonical_worktree_key(worktree));
    if (fs::path gitdir = gitdir_of_worktree(worktree); !gitdir.empty()) note_repository(lock, gitdir);
    return lock;
}

PathLock main_txn_lock(const fs::path& gitdir) {
    PathLock lock = lock_for(main_locks(), gitdir);
    note_repository(lock, gitdir);
    return lock;
}

fs::path repository_of(const PathLock& lock) {
    std::lock_guard<std::mutex> l(repositories().mutex);
    auto it = repositories().of.find(lock.get());
    return it == repositories().of.end() ? fs::path() : it->second;
}

PathLock index_lock_for(const fs::path& gitdir, const fs::path& worktree) {
    return private_folders::is_session_path(worktree) ? worktree_index_lock(worktree) : main_txn_lock(gitdir);
}

void log_locked_timing(const char* label, const fs::path& worktree, std::chrono::steady_clock::duration elapsed) {
    log_if_slow(label, worktree, elapsed);
}

}  // namespace tolvane_git
