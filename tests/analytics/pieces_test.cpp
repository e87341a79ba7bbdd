// The small parts of the analytics client: session ids and the pending queue.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "analytics/pending.h"
#include "analytics/session.h"

namespace {

using analytics::session::Clock;
using namespace std::chrono_literals;

// The 48-bit millisecond time stamp at the front of a version 7 UUID.
std::uint64_t stamp_of(const std::string& uuid) {
    const auto hex = uuid.substr(0, 8) + uuid.substr(9, 4);
    return std::stoull(hex, nullptr, 16);
}

TEST(SessionId, IsAVersion7UuidStampedWithTheGivenTime) {
    const std::regex v7("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const auto at = Clock::time_point(1'760'000'000'123ms);
    const auto a = analytics::session::new_session_id(at);
    const auto b = analytics::session::new_session_id(at);
    EXPECT_TRUE(std::regex_match(a, v7)) << a;
    EXPECT_EQ(stamp_of(a), 1'760'000'000'123u);
    EXPECT_NE(a, b);
    // A time before the epoch counts as the epoch.
    EXPECT_EQ(stamp_of(analytics::session::new_session_id(Clock::time_point(-5s))), 0u);
}

TEST(PendingQueue, ReplaysIdentityFirstThenTheRestInArrivalOrder) {
    using namespace analytics::command;
    analytics::PendingQueue queue;
    queue.push(Capture{"A", nullptr});
    queue.push(SetFeatureFlags{{"f"}});
    queue.push(Alias{"x"});
    queue.push(Identify{"U", nullptr, nullptr});
    queue.push(Reset{});
    std::vector<std::string> order;
    for (const auto& c : queue.drain()) order.emplace_back(analytics::variant_name(c));
    EXPECT_EQ(order, (std::vector<std::string>{"set_feature_flags", "identify", "capture", "alias",
                                               "reset"}));
    EXPECT_TRUE(queue.commands.empty());
}

}  // namespace
