// Session worktrees' HEADs detached before the app moves `main` under them.
#include "checkpoint/main_checked_out.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>
#include <system_error>

#include "lib/write_atomic.h"
#include "logging/logging.h"
#include "tolvane_git/stale_locks.h"

namespace checkpoint {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view MAIN_CHECKED_OUT_LOG = "tolvane_desktop_lib::checkpoint";
constexpr std::string_view ON_MAIN = "ref: refs/heads/main";
constexpr std::uint64_t HEAD_FILE_LIMIT = 4096;

std::string system_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Whether the HEAD file of a worktree's own folder names `main`.
bool names_main(const fs::path& head) {
    auto text = tolvane::read_or_none(head, HEAD_FILE_LIMIT);
    if (!text) return false;
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
    return *text == ON_MAIN;
}

void warn_not_detached(const fs::path& own, const std::string& why) {
    logging::warn(MAIN_CHECKED_OUT_LOG, "Couldn't detach the HEAD of " + logging::outside_value(own.string()) +
                                            " from main, which Tolvane is moving: " + logging::outside_value(why));
}

// Git's way: the new HEAD written to "HEAD.lock", made only when no other writer holds it, and
// renamed over HEAD; HEAD read again once the lock is held.
void detach(const fs::path& own, const std::string& tip) {
    const fs::path head = own / "HEAD";
    const fs::path lock = own / "HEAD.lock";
    const auto take_lock = [&] {
        return ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    };
    int fd = take_lock();
    int err = errno;
    // A lock a killed git left (no live process may own it) would keep the HEAD on `main` for good;
    // git's own refusal then tells the agent to remove it, and its next commit records the undoing.
    if (fd < 0 && err == EEXIST && tolvane_git::sweep_lock_if_orphaned(lock)) {
        fd = take_lock();
        err = errno;
    }
    if (fd < 0) return warn_not_detached(own, lock.string() + ": " + system_text(err));
    const auto give_up = [&](const std::string& why) {
        ::close(fd);
        ::unlink(lock.c_str());
        if (!why.empty()) warn_not_detached(own, why);
    };
    if (!names_main(head)) return give_up("");
    const std::string line = tip + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return give_up(system_text(errno));
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(lock.c_str());
        return warn_not_detached(own, system_text(err));
    }
    if (::rename(lock.c_str(), head.c_str()) != 0) {
        const int err = errno;
        ::unlink(lock.c_str());
        return warn_not_detached(own, system_text(err));
    }
    logging::info(MAIN_CHECKED_OUT_LOG, "Detached the HEAD of " + logging::outside_value(own.string()) + " at " +
                                            logging::outside_value(tip) +
                                            ": another git had put it on main, which Tolvane is moving");
}

}  // namespace

void keep_worktrees_off_main(const fs::path& common, const std::string& tip) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(common / "worktrees", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const fs::path own = it->path();
        if (names_main(own / "HEAD")) detach(own, tip);
    }
}

}  // namespace checkpoint
