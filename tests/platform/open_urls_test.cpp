// Open-URL delivery: listeners in the order added, removal, a failing listener, and links with no
// listener logged (without their text) and dropped.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/open_urls.h"
#include "support/log_capture.h"

namespace {

using Urls = std::vector<std::string>;

// The throwing listener sits between two recording ones, so c's entry for the first link shows
// that delivery goes on past a throw. Once a is removed, the second link reaches only b, which
// throws again, and c, which leaves three entries in all.
TEST(OpenUrls, EveryListenerGetsTheLinksInTheOrderAddedEvenAfterOneFails) {
    std::vector<std::string> seen;
    const auto a = platform::add_open_url_listener([&](const Urls& u) { seen.push_back("a:" + u.front()); });
    const auto b = platform::add_open_url_listener([](const Urls&) { throw std::runtime_error("listener broke"); });
    const auto c = platform::add_open_url_listener([&](const Urls& u) { seen.push_back("c:" + u.front()); });
    testing_support::LogCapture log;
    platform::deliver_open_urls({"tolvane-app://one"});
    platform::remove_open_url_listener(a);
    platform::deliver_open_urls({"tolvane-app://two"});
    // The recording listeners call front(), which is undefined on an empty vector, so an empty
    // delivery must not reach them. It must add nothing to `seen` either.
    platform::deliver_open_urls({});
    // The lambdas hold `seen` by reference, so none may stay registered once the test returns.
    platform::remove_open_url_listener(b);
    platform::remove_open_url_listener(c);
    EXPECT_EQ(seen, (std::vector<std::string>{"a:tolvane-app://one", "c:tolvane-app://one", "c:tolvane-app://two"}));
    EXPECT_TRUE(log.contains("an open-URL listener failed: listener broke"));
}

TEST(OpenUrls, WithNoListenerTheLinksAreLoggedAsACountAndDropped) {
    testing_support::LogCapture log;
    platform::deliver_open_urls({"tolvane-app://open?token=secret", "tolvane-app://b"});
    EXPECT_TRUE(log.contains("[links] 2 link(s) arrived with no one to open them; dropped"));
    // The word stands in the first link's query, so finding it would mean that a link's text had
    // reached the log.
    EXPECT_FALSE(log.contains("secret"));
}

TEST(OpenUrls, TheLaunchLinksAreKeptApartFromDeliveryUntilReplaced) {
    std::vector<std::string> delivered;
    const auto id = platform::add_open_url_listener([&](const Urls& u) { delivered.insert(delivered.end(), u.begin(), u.end()); });
    // The listener is added before this call, so a delivery made here would show in `delivered`.
    platform::set_launch_urls({"tolvane-app://first", "tolvane-app-dev://second"});
    EXPECT_EQ(platform::launch_urls(), (Urls{"tolvane-app://first", "tolvane-app-dev://second"}));
    EXPECT_EQ(platform::launch_urls(), (Urls{"tolvane-app://first", "tolvane-app-dev://second"}));  // read, not taken
    EXPECT_TRUE(delivered.empty());  // nobody is handed them: the listener asks when it starts
    platform::remove_open_url_listener(id);
    // The launch links outlast the calls that read them, so they are emptied here for later tests
    // in the same process.
    platform::set_launch_urls({});
    EXPECT_EQ(platform::launch_urls(), Urls{});
}

}  // namespace
