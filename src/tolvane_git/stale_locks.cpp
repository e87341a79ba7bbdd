// Lock files a killed writer left in a private repository: the first look at each repository
// folder in a run, and the sweep after a write failed on a lock.
#include "tolvane_git/stale_locks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "ground/utf8.h"
#include "logging/logging.h"
#include "platform/processes.h"
#include "tolvane_git/runner.h"

namespace tolvane_git {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view STALE_LOCKS_LOG = "tolvane_desktop_lib::tolvane_git";

bool stale_before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool stale_made_before_this_run(const struct stat& st) { return stale_before(st.st_mtim, platform::run_started_at()); }

bool stale_regular_file(const fs::path& file, struct stat& st) {
    return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether `lock` still is the file that was judged: a lock its owner renamed into place and a
// new writer made again meanwhile is that writer's.
bool stale_still(const fs::path& lock, const struct stat& judged) {
    struct stat now {};
    return stale_regular_file(lock, now) && now.st_dev == judged.st_dev && now.st_ino == judged.st_ino;
}

std::string stale_shown(const fs::path& lock) { return utf8::debug_quoted(lock.string()); }

// The lock files of one repository folder: the index and HEAD, and for the shared folder also the
// packed refs and every ref.
std::vector<fs::path> stale_locks_in(const fs::path& folder, bool with_refs) {
    std::vector<fs::path> found{folder / "index.lock", folder / "HEAD.lock"};
    if (!with_refs) return found;
    found.push_back(folder / "packed-refs.lock");
    std::error_code ec;
    const fs::recursive_directory_iterator end;
    for (auto it = fs::recursive_directory_iterator(folder / "refs", ec); !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".lock") found.push_back(it->path());
    return found;
}

// The folders of a repository to look in: its own, and its shared one once (with its refs).
std::vector<std::pair<fs::path, bool>> stale_folders_of(const fs::path& own, const fs::path& common) {
    std::vector<std::pair<fs::path, bool>> folders;
    const fs::path own_folder = own.lexically_normal();
    const fs::path common_folder = common.lexically_normal();
    if (own_folder != common_folder) folders.emplace_back(own_folder, false);
    folders.emplace_back(common_folder, true);
    return folders;
}

void stale_remove_left_lock(const fs::path& lock) {
    // A git an earlier run (or the agent) started outlives a killed app, and still owns its lock
    // however long ago it made it: open while it writes, closed while its hook runs.
    struct stat st {};
    if (!stale_regular_file(lock, st) || !stale_made_before_this_run(st)) return;
    if (lock_holder(lock) || !stale_still(lock, st)) return;
    if (::unlink(lock.c_str()) == 0)
        logging::warn(STALE_LOCKS_LOG, "Removed " + stale_shown(lock) + " left by an earlier run");
}

}  // namespace

bool sweep_lock_if_orphaned(const fs::path& lock, bool busy, std::optional<FileHolder>* kept_by) {
    if (busy) return false;
    struct stat st {};
    if (!stale_regular_file(lock, st)) return false;
    if (auto holder = lock_holder(lock)) {
        if (kept_by) *kept_by = std::move(holder);
        return false;
    }
    if (!stale_still(lock, st)) return false;
    if (::unlink(lock.c_str()) == 0) {
        logging::warn(STALE_LOCKS_LOG, "Removed orphaned " + stale_shown(lock) + " left by a killed process");
        return true;
    }
    const int err = errno;
    if (err == ENOENT) return true;
    logging::warn(STALE_LOCKS_LOG, "Failed to remove orphaned " + stale_shown(lock) + ": " +
                                       std::error_code(err, std::generic_category()).message());
    return false;
}

void sweep_locks_of_earlier_runs(const fs::path& own, const fs::path& common) {
    static std::mutex swept_lock;
    static std::set<fs::path> swept;
    static pid_t swept_in = 0;
    for (const auto& [folder, with_refs] : stale_folders_of(own, common)) {
        {
            std::lock_guard<std::mutex> held(swept_lock);
            // A child forked from this process is a run of its own: it looks at every folder again.
            if (swept_in != platform::own_pid()) {
                swept.clear();
                swept_in = platform::own_pid();
            }
            if (!swept.insert(folder).second) continue;
        }
        for (const fs::path& lock : stale_locks_in(folder, with_refs)) stale_remove_left_lock(lock);
    }
}

std::size_t sweep_orphaned_locks(const fs::path& own, const fs::path& common, std::vector<KeptLock>* kept) {
    std::size_t removed = 0;
    for (const auto& [folder, with_refs] : stale_folders_of(own, common))
        for (const fs::path& lock : stale_locks_in(folder, with_refs)) {
            // This process's own index write closes its lock just before it renames it.
            const bool busy = lock.filename() == "index.lock" && INDEX_WRITES_IN_FLIGHT.load() != 0;
            std::optional<FileHolder> holder;
            if (sweep_lock_if_orphaned(lock, busy, &holder)) {
                ++removed;
            } else if (holder && kept) {
                kept->push_back({lock, std::move(*holder)});
            }
        }
    return removed;
}

}  // namespace tolvane_git
