// open_url against a page's text that the desktop's opener would read as one of its own options.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.h"
#include "navigation/navigation.h"
#include "support/command_call.h"
#include "support/fake_opener.h"

namespace {
namespace hostile_open_url_test {

using namespace std::chrono_literals;

TEST(HostileOpenUrl, ATextStartingWithADashNeverReachesTheOpenerAsAnOption) {
    // xdg-open reads "--help", "--manual" and "--version" as its own options and any other "-..." as a
    // syntax error: the page's text must never be read as one.
    tolvane::Commands commands;
    navigation::register_commands(commands);
    testing_support::FakeOpener opener;
    for (const std::string url : {"--manual", "--help", "-x", "-"}) {
        SCOPED_TRACE(url);
        const auto answer = testing_support::call_command(commands, "open_url", {{"url", url}});
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, "Failed to open URL: the target starts with \"-\", which xdg-open would read as an "
                                "option; nothing was opened");
    }
    // A dash further on is no option: the text is handed over unchanged.
    ASSERT_TRUE(testing_support::call_command(commands, "open_url", {{"url", "https://example.com/-x"}}).ok);
    ASSERT_TRUE(opener.wait_for_calls(1));
    // Openers are started without waiting: give a stray one the time to show before comparing.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(opener.calls(), (std::vector<std::vector<std::string>>{{"https://example.com/-x"}}));
}

}  // namespace hostile_open_url_test
}  // namespace
