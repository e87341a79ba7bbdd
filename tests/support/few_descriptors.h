// A real shortage of descriptors in this test process: every descriptor the process may still
// open is taken (on /dev/null) except `left`, for as long as the object lives. The soft limit on
// open files is first brought down to a little above the highest descriptor in use, so filling
// takes a few dozen opens rather than up to a million; it is put back, and every descriptor
// taken closed, on destruction.
//
// Thread-safety: the whole process shares the shortage; a test using it keeps other threads of its
// own from opening files meanwhile.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class FewDescriptors {
public:
    explicit FewDescriptors(std::size_t left) {
        ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
        if (!ok_) return;
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(highest_open() + 1 + 32);
        if (lowered.rlim_cur < saved_.rlim_cur) ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
        if (!ok_) return;
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                ok_ = errno == EMFILE;
                break;
            }
            taken_.push_back(fd);
        }
        for (std::size_t i = 0; i < left && !taken_.empty(); ++i) {
            ::close(taken_.back());
            taken_.pop_back();
        }
    }
    ~FewDescriptors() {
        for (const int fd : taken_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    FewDescriptors(const FewDescriptors&) = delete;
    FewDescriptors& operator=(const FewDescriptors&) = delete;

    // Whether the shortage could be made (the limit lowered, descriptors taken up to it).
    bool ok() const { return ok_; }

private:
    static long highest_open() {
        long highest = 2;
        if (DIR* listing = ::opendir("/proc/self/fd")) {
            while (const dirent* entry = ::readdir(listing)) {
                const long fd = std::strtol(entry->d_name, nullptr, 10);
                if (fd > highest) highest = fd;
            }
            ::closedir(listing);
        }
        return highest;
    }

    rlimit saved_{};
    bool ok_ = false;
    std::vector<int> taken_;
};

// Another thread of the process opens a file and closes it again, over and over, holding it a
// moment each time (`hold` steps of work of no use, then `between` steps without it), as a log or
// a file watcher does, for as long as the object lives: with few descriptors left, whether a read
// lacks one changes from moment to moment, so a check of the process's room after a failed read
// may find one free. The moments pass without asking the clock.
class DescriptorsComeAndGo {
public:
    explicit DescriptorsComeAndGo(int hold = 3000, int between = 1000)
        : other_([this, hold, between] {
              while (!done_.load()) {
                  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                  spin(hold);
                  if (fd >= 0) ::close(fd);
                  spin(between);
              }
          }) {}
    ~DescriptorsComeAndGo() {
        done_ = true;
        other_.join();
    }
    DescriptorsComeAndGo(const DescriptorsComeAndGo&) = delete;
    DescriptorsComeAndGo& operator=(const DescriptorsComeAndGo&) = delete;

private:
    static void spin(int steps) {
        for (int i = 0; i < steps; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);
    }

    std::atomic<bool> done_{false};
    std::thread other_;
};

// Whether a failure names the want of descriptors, as the system's text gives it.
inline bool names_the_shortage(const std::string& failure) {
    return failure.find(std::strerror(EMFILE)) != std::string::npos;
}

}  // namespace testing_support
