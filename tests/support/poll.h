// Waiting in tests for what other threads or processes do: poll a condition until it holds or a
// generous time-out passes (only against hangs; no test asserts on time).
//
// Thread-safety: runs `done` on the calling thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <thread>

#include "tasks/tasks.h"

namespace testing_support {

// Asks `done` every `interval` until it answers true (true) or `timeout` has passed (false). The
// default time-out is as generous as the sidecar harness's.
template <class Done>
bool poll_until(Done done, std::chrono::milliseconds timeout = std::chrono::milliseconds(30000),
                std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(interval);
    }
}

// Waits until no pool task has run for five polls in a row: background work a test started (a
// recording, a clean-up) is over before the test forgets the states that work reaches. False
// after `timeout`.
inline bool wait_for_idle_pool(std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
    std::size_t idle_rounds = 0;
    return poll_until([&] { return (tasks::pool_stats().busy == 0 ? ++idle_rounds : (idle_rounds = 0)) >= 5; },
                      timeout);
}

}  // namespace testing_support
