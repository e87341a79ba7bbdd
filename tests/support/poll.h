// Waiting in tests for what other threads or processes do: poll a condition until it holds or a
// generous time-out passes (only against hangs; no test asserts on time).
//
// Thread-safety: runs `done` on the calling thread.
#pragma once

#include <chrono>
#include <thread>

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

}  // namespace testing_support
