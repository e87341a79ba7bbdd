// A thread stopped where it waits for a lock the test holds: what lets a test change the files
// between a check the code under test made and the use that follows it.
//
// Linux only: the wait is seen in /proc/self/task/<tid>/syscall as a futex call.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <thread>

namespace testing_support {

class ThreadAtLock {
public:
    // Starts `work` on a thread of its own and waits, up to 20 s, until that thread blocks in a
    // futex: the caller holds the lock `work` will ask for before starting it.
    explicit ThreadAtLock(std::function<void()> work);
    // Joins the thread (the caller has let its lock go by then).
    ~ThreadAtLock();
    ThreadAtLock(const ThreadAtLock&) = delete;
    ThreadAtLock& operator=(const ThreadAtLock&) = delete;

    // Whether the thread was seen waiting; when not, it may still be running.
    bool waiting() const { return waiting_; }
    // Waits for `work` to end; once only.
    void join();

private:
    std::atomic<pid_t> tid_{0};
    bool waiting_ = false;
    std::thread thread_;
};

}  // namespace testing_support
