// The small parts of the analytics client: session ids, the OS version and the pending queue.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "analytics/pending.h"
#include "analytics/properties.h"
#include "analytics/session.h"
#include "support/temp_home.h"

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

struct OsReleaseCase {
    std::string text;
    std::optional<std::string> version;
};

TEST(OsVersion, IsVersionIdOfOsRelease) {
    const std::vector<OsReleaseCase> cases = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
         "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\n",
         "12"},
        {"ID=fedora\nVERSION_ID=40\n", "40"},
        {"VERSION_ID='22.04'\r\n", "22.04"},
        {"ID=arch\nBUILD_ID=rolling\n", std::nullopt},
        {"VERSION_ID=\"\"\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(analytics::os_version_from_os_release(c.text), c.version);
    }
}

TEST(OsVersion, ReadsTheFileAndAnswersNoneWithoutOne) {
    testing_support::TempDir dir;
    const auto path = dir.path() / "os-release";
    std::ofstream(path) << "NAME=Test\nVERSION_ID=\"12\"\n";
    EXPECT_EQ(analytics::read_os_version(path), "12");
    EXPECT_EQ(analytics::read_os_version(dir.path() / "missing"), std::nullopt);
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
