// The completion watch of a checkpoint task: a watched boolean, false when made and set true when
// the task ends. The task holds the sending end; when that end is dropped without a value (a task
// torn down before it ran), every wait ends all the same. Also the pending checkpoint of a
// conversation that its open writer keeps: the watch of its last checkpoint task.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace open_transcripts {

class CompletionWatch {
public:
    // Sets the value true and wakes every waiter.
    void finish();
    // The sending end is gone; wakes every waiter without a value.
    void close();
    // True once finished or closed.
    bool ended() const;
    // True only when the task set the value.
    bool finished() const;
    void wait() const;
    // Waits until ended or `deadline`; answers whether it ended.
    bool wait_until(std::chrono::steady_clock::time_point deadline) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool finished_ = false;
    bool closed_ = false;
};

// The sending end: closes the watch when dropped unless the task finished it first. Held by the
// task's closure through a shared pointer, so copies of the closure share one end.
class CompletionSender {
public:
    explicit CompletionSender(std::shared_ptr<CompletionWatch> watch) : watch_(std::move(watch)) {}
    ~CompletionSender() {
        if (watch_) watch_->close();
    }
    CompletionSender(const CompletionSender&) = delete;
    CompletionSender& operator=(const CompletionSender&) = delete;
    void finish() {
        if (watch_) watch_->finish();
        watch_.reset();
    }

private:
    std::shared_ptr<CompletionWatch> watch_;
};

// The pending checkpoint of a conversation: the watch of its last checkpoint task. That task waits
// for the one before it, so when this one has ended, every earlier one has too.
struct Checkpoint {
    std::shared_ptr<CompletionWatch> watch;

    // True once the task has ended (or was torn down).
    bool ended() const;
    // Blocks until the task has ended. Never call it under the `writers` lock.
    void wait() const;
    // Blocks until the task has ended or `deadline`; answers whether it ended. Never under `writers`.
    bool wait_until(std::chrono::steady_clock::time_point deadline) const;
};

}  // namespace open_transcripts
