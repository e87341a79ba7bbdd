// The navigation guard on one table of URLs, with the recording `xdg-open` first on PATH: which
// navigations stay in the web view, which go to the desktop's opener (the whole URL as its only
// argument) and which are refused with nothing opened; and `open_url`, whose only failure is an
// opener that cannot be started.
#include "navigation/navigation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.h"
#include "support/command_call.h"
#include "support/fake_opener.h"
#include "support/temp_home.h"

namespace {
namespace navigation_test {

using namespace std::chrono_literals;

enum class Outcome { inside, opener, refused };

struct GuardCase {
    std::string url;
    Outcome outcome;
};

// Every class of the guard's rules, the edge cases of each beside it.
const std::vector<GuardCase> GUARD_CASES = {
    // Web and mail links leave the app.
    {"https://example.com/docs?q=1#top", Outcome::opener},
    {"mailto:someone@example.com?subject=Hi", Outcome::opener},
    {"http://example.com/", Outcome::opener},
    // Loopback web servers stay, on any port and path, whatever the case of scheme and host.
    {"http://localhost:5173/x", Outcome::inside},
    {"https://localhost/a/b?c=d", Outcome::inside},
    {"http://127.0.0.1/", Outcome::inside},
    {"http://127.0.0.1:8080/deep/path", Outcome::inside},
    {"HTTP://LocalHost:3000/", Outcome::inside},
    // The http forms of the asset scheme and the two document schemes.
    {"http://tolvane.localhost/index.html", Outcome::inside},
    {"https://tolvanesealed.localhost/doc", Outcome::inside},
    {"http://tolvanepreview.localhost/file.md", Outcome::inside},
    // Other names under localhost, other loopback spellings and look-alikes go to the browser.
    {"https://a.localhost/", Outcome::opener},
    {"http://[::1]/", Outcome::opener},
    {"http://127.0.0.2/", Outcome::opener},
    {"http://localhost.example.com/", Outcome::opener},
    {"http://localhost@example.com/", Outcome::opener},
    {"http://tolvanepreview.localhost.evil.com/", Outcome::opener},
    // The host the web view would load decides: it reads a backslash in a web URL as a slash, and
    // drops tabs and line breaks and the spaces around the text.
    {"http://evil.example\\@localhost/", Outcome::opener},
    {"HTTPS://evil.example\\@127.0.0.1:5173/x", Outcome::opener},
    {"http://localhost:5173/a\\b", Outcome::inside},
    {"http://local\thost:5173/", Outcome::inside},
    {" http://localhost/ ", Outcome::inside},
    {"\nhttps://example.org/", Outcome::opener},
    // The app's own schemes and the page-internal ones stay, whatever follows.
    {"tolvane://localhost/settings.html", Outcome::inside},
    {"tolvanepreview://localhost/a", Outcome::inside},
    {"tolvanesealed://localhost/b", Outcome::inside},
    {"data:text/html,<b>hi</b>", Outcome::inside},
    {"blob:tolvane://localhost/6f1c", Outcome::inside},
    {"about:blank", Outcome::inside},
    // Every other scheme is refused and nothing is opened.
    {"file:///etc/passwd", Outcome::refused},
    {"javascript:alert(1)", Outcome::refused},
    {"ftp://x", Outcome::refused},
    {"vscode://file/tmp/a", Outcome::refused},
    {"tolvane-app://open?x=1", Outcome::refused},
    // No URL at all (no scheme, a port out of range): refused, nothing opened.
    {"not a url", Outcome::refused},
    {"", Outcome::refused},
    {"http://127.0.0.1:99999/", Outcome::refused},
    // A NUL would hide the rest of the text from the parser, not from the web view.
    {std::string("http://localhost\0@evil.example/", 31), Outcome::refused},
    {std::string("data:\0http://evil.example/", 26), Outcome::refused},
};

TEST(NavigationGuard, FollowsTheTable) {
    testing_support::FakeOpener opener;
    std::vector<std::vector<std::string>> expected_openings;
    for (const GuardCase& c : GUARD_CASES) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(navigation::guard_navigation(c.url), c.outcome == Outcome::inside);
        if (c.outcome == Outcome::opener) expected_openings.push_back({c.url});
    }
    ASSERT_TRUE(opener.wait_for_calls(expected_openings.size()));
    // Openers are started without waiting: give a stray one the time to show before counting.
    std::this_thread::sleep_for(300ms);
    std::vector<std::vector<std::string>> calls = opener.calls();
    std::sort(calls.begin(), calls.end());
    std::sort(expected_openings.begin(), expected_openings.end());
    EXPECT_EQ(calls, expected_openings);
}

// A navigation the person did not ask for (a frame's own load, a page's script) judges the same
// table, and a refused outside address opens nothing.
TEST(NavigationGuard, OnlyANavigationThePersonAskedForOpensTheBrowser) {
    testing_support::FakeOpener opener;
    for (const GuardCase& c : GUARD_CASES) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(navigation::guard_navigation(c.url, false), c.outcome == Outcome::inside);
    }
    EXPECT_FALSE(navigation::guard_navigation("https://example.com/asked", true));
    ASSERT_TRUE(opener.wait_for_calls(1));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(opener.calls(), (std::vector<std::vector<std::string>>{{"https://example.com/asked"}}));
}

TEST(NavigationGuard, AFailingOpenerStillRefusesAndReportsNothing) {
    testing_support::FakeOpener opener;
    opener.set_exit_code(4);
    EXPECT_FALSE(navigation::guard_navigation("https://example.com/"));
    ASSERT_TRUE(opener.wait_for_calls(1));
    EXPECT_EQ(opener.calls(), (std::vector<std::vector<std::string>>{{"https://example.com/"}}));

    testing_support::ScopedEnv no_opener("PATH", std::string("/nonexistent-tolvane-path"));
    EXPECT_FALSE(navigation::guard_navigation("mailto:a@example.com"));
}

TEST(OpenUrl, HandsAnyTextToTheOpenerAndOnlyAStartFailureIsAnError) {
    tolvane::Commands commands;
    navigation::register_commands(commands);
    {
        testing_support::FakeOpener opener;
        // The opener's own exit status is never waited for.
        opener.set_exit_code(3);
        for (const std::string url : {"https://example.com/a b", "weird-scheme:payload", "file:///tmp/x"}) {
            SCOPED_TRACE(url);
            const auto answer = testing_support::call_command(commands, "open_url", {{"url", url}});
            ASSERT_TRUE(answer.ok) << answer.value;
            EXPECT_TRUE(answer.value.is_null());
        }
        ASSERT_TRUE(opener.wait_for_calls(3));
        std::vector<std::vector<std::string>> calls = opener.calls();
        std::sort(calls.begin(), calls.end());
        EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{
                             {"file:///tmp/x"}, {"https://example.com/a b"}, {"weird-scheme:payload"}}));
    }
    testing_support::ScopedEnv no_opener("PATH", std::string("/nonexistent-tolvane-path"));
    const auto failed = testing_support::call_command(commands, "open_url", {{"url", "https://example.com/"}});
    ASSERT_FALSE(failed.ok);
    const std::string text = failed.value.get<std::string>();
    EXPECT_EQ(text.rfind("Failed to open URL: ", 0), 0u) << text;
    EXPECT_GT(text.size(), std::string("Failed to open URL: ").size());
    EXPECT_EQ(text.find("example.com"), std::string::npos) << "the URL stays out of the error: " << text;

    // A text the opener would read as one of its options is never handed over.
    const auto option = testing_support::call_command(commands, "open_url", {{"url", "--help"}});
    ASSERT_FALSE(option.ok);
    EXPECT_EQ(option.value, "Failed to open URL: the target starts with \"-\", which xdg-open would read as an "
                            "option; nothing was opened");

    const auto missing = testing_support::call_command(commands, "open_url", nlohmann::json::object());
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "command open_url missing required key url");
}

}  // namespace navigation_test
}  // namespace
