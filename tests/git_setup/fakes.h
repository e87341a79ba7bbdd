// A clock that moves only when a test says so, and an installer whose attempts the test answers,
// for driving the managed-git download without waiting real minutes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "git_setup/git_setup.h"

namespace git_setup_testing {

using Instant = git_setup::Clock::Instant;

class FakeClock final : public git_setup::Clock {
public:
    // Any fixed instant: tests measure from `start()`.
    static Instant start() { return Instant(std::chrono::hours(1000)); }

    Instant now() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return now_;
    }
    void advance(std::chrono::seconds by) {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ += by;
    }

    // Polls in short real slices: the fake time moves on another thread, which cannot reach the
    // caller's condition variable under the caller's lock.
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                    const std::function<bool()>& ready) override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            deadlines_.insert(deadline);
        }
        bool result = false;
        for (;;) {
            if (ready()) {
                result = true;
                break;
            }
            if (now() >= deadline) break;
            cv.wait_for(lock, std::chrono::milliseconds(2));
        }
        std::lock_guard<std::mutex> guard(mutex_);
        deadlines_.erase(deadlines_.find(deadline));
        return result;
    }

    // Whether some caller is waiting now for the clock to reach `deadline`.
    bool has_waiter(Instant deadline) {
        std::lock_guard<std::mutex> lock(mutex_);
        return deadlines_.count(deadline) > 0;
    }

private:
    std::mutex mutex_;
    Instant now_ = start();
    std::multiset<Instant> deadlines_;
};

class FakeInstaller final : public git_setup::Installer {
public:
    FakeInstaller(std::shared_ptr<FakeClock> clock, bool available) : clock_(std::move(clock)), available_(available) {}

    bool available() override { return available_; }

    // Notes the attempt's start on the fake clock, then answers with the outcome the test gave
    // for this attempt (waiting for it).
    tolvane::Status install(std::function<void(const std::string&)> progress) override {
        std::unique_lock<std::mutex> lock(mutex_);
        const std::size_t index = starts_.size();
        starts_.push_back(clock_->now());
        changed_.notify_all();
        lock.unlock();
        progress("fake: fetching git");
        lock.lock();
        changed_.wait(lock, [&] { return outcomes_.size() > index || released_; });
        if (outcomes_.size() > index) return outcomes_[index];
        return tolvane::fail("fake installer released");
    }

    // The outcome of the next attempt not yet given one (attempts in order; may come first).
    void finish(tolvane::Status outcome) {
        std::lock_guard<std::mutex> lock(mutex_);
        outcomes_.push_back(std::move(outcome));
        changed_.notify_all();
    }
    // Ends every attempt still waiting (teardown).
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::size_t calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return starts_.size();
    }
    std::vector<Instant> starts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return starts_;
    }

private:
    std::shared_ptr<FakeClock> clock_;
    const bool available_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Instant> starts_;
    std::vector<tolvane::Status> outcomes_;
    bool released_ = false;
};

}  // namespace git_setup_testing
