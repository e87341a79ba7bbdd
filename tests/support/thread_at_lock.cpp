/*
 * Starts the work on a new thread, which publishes its kernel thread id; the constructor then
 * polls that id's /proc entry until it shows a futex call.
 */
#include "support/thread_at_lock.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

namespace testing_support {
namespace {

// Whether thread `tid` of this process waits in a futex (a mutex it cannot take).
bool waits_on_a_lock(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    // A thread on the CPU reads as "running", not a number, so the extraction fails and it counts
    // as not waiting.
    long number = -1;
    return static_cast<bool>(in >> number) && number == SYS_futex;
}

}  // namespace

ThreadAtLock::ThreadAtLock(std::function<void()> work) {
    thread_ = std::thread([this, work = std::move(work)] {
        tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
        work();
    });
    while (tid_ == 0) std::this_thread::yield();
    // 20000 rounds of 1 ms; running out leaves `waiting_` false and throws nothing.
    for (int i = 0; i < 20000 && !waiting_; ++i) {
        waiting_ = waits_on_a_lock(tid_);
        if (!waiting_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

ThreadAtLock::~ThreadAtLock() { join(); }

void ThreadAtLock::join() {
    if (thread_.joinable()) thread_.join();
}

}  // namespace testing_support
