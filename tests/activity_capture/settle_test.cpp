// Settling's default, until it is built: it starts nothing and says so, with the folder's path
// kept to one log line.
#include "activity_capture/settle.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace {
namespace settle_test {

TEST(SettleDefault, StartsNothingAndSaysSoOnOneDebugLine) {
    testing_support::LogCapture logs;
    activity_capture::settle::spawn("/home/u/project\nforged line");

    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, logging::Level::debug);
    EXPECT_TRUE(lines[0].message.starts_with(
        "[activity-capture] settling is not built yet; nothing settled for /home/u/project"))
        << lines[0].message;
    EXPECT_EQ(lines[0].message.find('\n'), std::string::npos) << lines[0].message;
}

}  // namespace settle_test
}  // namespace
