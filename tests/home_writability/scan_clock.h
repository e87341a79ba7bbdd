// The read-only scan cache's clock under a test's hand: it stands still until the test moves it,
// far from the clock's zero so that moving it back never underflows.
#pragma once

#include <chrono>
#include <mutex>

#include "home_writability/scan.h"
#include "support/hook_override.h"

namespace home_writability_test {

class MovableScanClock {
public:
    MovableScanClock() : now_(home_writability::scan::Instant{} + std::chrono::hours(1000)) {}
    void advance(std::chrono::steady_clock::duration by) {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ += by;
    }
    home_writability::scan::Instant now() {
        std::lock_guard<std::mutex> lock(mutex_);
        return now_;
    }

private:
    std::mutex mutex_;
    home_writability::scan::Instant now_;
    testing_support::HookOverride<home_writability::scan::Instant()> hook_{home_writability::scan::clock,
                                                                            [this] { return now(); }};
};

}  // namespace home_writability_test
