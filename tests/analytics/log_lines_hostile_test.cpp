// Text a UI call hands the analytics start reaches the log escaped: a version holding a line break
// cannot forge a line of its own.
#include <gtest/gtest.h>

#include <string>

#include "analytics/analytics.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {
namespace log_lines_hostile_test {

TEST(AnalyticsLogLines, TheStartsVersionIsEscaped) {
    testing_support::TempHome home;
    analytics::reset_for_tests();
    testing_support::LogCapture logs(logging::Level::info);
    analytics::start("", "http://127.0.0.1:9", "0.69.0\n[update] installed the staged build at quit");
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"[analytics] disabled for this run: no PostHog key (version "
                                                        "0.69.0\\n[update] installed the staged build at quit)"});
    analytics::reset_for_tests();
}

}  // namespace log_lines_hostile_test
}  // namespace
