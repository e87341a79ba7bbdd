// The names made in one folder while the object lives (created, linked or renamed into it), read
// through inotify: a test that a writer makes no name but its entry's own, since a temporary named
// beside the entry for an instant is what a process killed in that instant leaves behind.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

class NamesMade {
public:
    explicit NamesMade(const std::filesystem::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        ok_ = fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO) >= 0;
    }
    ~NamesMade() {
        if (fd_ >= 0) ::close(fd_);
    }
    NamesMade(const NamesMade&) = delete;
    NamesMade& operator=(const NamesMade&) = delete;

    // Whether the folder is watched.
    bool ok() const { return ok_; }

    // The names made since the watch began, in order (a name made twice is listed twice).
    std::vector<std::string> names() {
        alignas(inotify_event) char events[8192];
        for (ssize_t n; fd_ >= 0 && (n = ::read(fd_, events, sizeof events)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                if (event->len > 0) names_.emplace_back(event->name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return names_;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::vector<std::string> names_;
};

}  // namespace testing_support
