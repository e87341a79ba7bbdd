// The tests' entry point: GoogleTest's own, then the pool's work ends before static destruction,
// so a background task a test left running cannot use a torn-down global as the process exits.
// A test that turns state saving off for the rest of the process fails by name: every save of the
// tests after it would write nothing, and they would fail far from the cause.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <utility>

#include "project_records/state_version.h"
#include "support/own_process.h"
#include "tasks/tasks.h"

namespace {

class StateSavingLeftOff : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override { off_at_start_ = project_records::state_saving_off(); }
    void OnTestEnd(const testing::TestInfo&) override {
        // A child of `ran_in_own_process` ends with its one test.
        if (off_at_start_ || !project_records::state_saving_off() || std::getenv(testing_support::OWN_PROCESS_TEST))
            return;
        ADD_FAILURE() << "this test turned state saving off for the rest of the process (it read a workspace "
                         "record of a newer build); run its body through testing_support::ran_in_own_process()";
    }
    bool off_at_start_ = false;
};

}  // namespace

namespace {

// The tests' apps run headless, as on CI, even where the tests run on a desktop: the display goes
// out of the environment every child inherits. The window tests, which run under their own
// Xvfb, find it again under TOLVANE_TEST_DISPLAY (tests/support/shown_display.h).
void keep_the_display_for_the_window_tests() {
    for (const auto& [name, kept] : {std::pair{"DISPLAY", "TOLVANE_TEST_DISPLAY"},
                                     std::pair{"WAYLAND_DISPLAY", "TOLVANE_TEST_WAYLAND_DISPLAY"}}) {
        if (const char* value = std::getenv(name)) ::setenv(kept, value, 1);
        ::unsetenv(name);
    }
}

}  // namespace

int main(int argc, char** argv) {
    keep_the_display_for_the_window_tests();
    testing::InitGoogleTest(&argc, argv);
    // Test ends reach the listeners last added first: this one's failure is counted before the
    // printer shows the test's result.
    testing::UnitTest::GetInstance()->listeners().Append(new StateSavingLeftOff);
    const int code = RUN_ALL_TESTS();
    tasks::close_for_exit(std::chrono::seconds(2));
    return code;
}
