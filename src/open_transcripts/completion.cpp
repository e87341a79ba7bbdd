// The completion watch and the pending checkpoint's reads of it.
#include "open_transcripts/completion.h"

namespace open_transcripts {

// Finishing and closing each set their own flag under one mutex and wake the same waiters, who
// then tell the two apart through `finished()`.
void CompletionWatch::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
    }
    changed_.notify_all();
}

void CompletionWatch::close() {
    {
        // Setting the flag under the lock keeps a waiter from missing the wake-up between its
        // check and its sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

bool CompletionWatch::ended() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_ || closed_;
}

bool CompletionWatch::finished() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
}

void CompletionWatch::wait() const {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return finished_ || closed_; });
}

bool CompletionWatch::wait_until(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Answers the predicate's last value: false only when the deadline passes with neither flag
    // set.
    return changed_.wait_until(lock, deadline, [&] { return finished_ || closed_; });
}

bool Checkpoint::wait_until(std::chrono::steady_clock::time_point deadline) const {
    // Without a watch there is nothing to wait for, so it counts as ended.
    return !watch || watch->wait_until(deadline);
}

bool Checkpoint::ended() const { return !watch || watch->ended(); }

void Checkpoint::wait() const {
    if (watch) watch->wait();
}

}  // namespace open_transcripts
