// What the window tests share: a home whose saved window list holds a workspace window on the
// folder "demo", and the road check of the placeholder page (`?check=KEY`: what the page saw is
// written under the app-storage key KEY).
//
// Thread-safety: one test thread.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/app_process.h"
#include "support/chat_window.h"
#include "support/shown_app.h"
#include "support/temp_home.h"

namespace shown_windows_test {

inline constexpr const char* ACCOUNT = "acct";
inline constexpr const char* CHECK_PAGE = "tolvane://localhost/index.html?check=";

#define SKIP_WITHOUT_DISPLAY()                                                          \
    if (!testing_support::test_display()) GTEST_SKIP() << "no display: run the window tests under xvfb-run"

// Made by a headless run of the app, as a person's earlier launch would leave it: a window on
// "demo" with a session and a chat; each of `others` (folders beside "demo") was opened and
// closed before, so the workspace list holds it too.
struct SavedDemo {
    testing_support::TempHome home;
    std::filesystem::path folder;
    testing_support::ChatWindow window;
    explicit SavedDemo(const std::vector<std::string>& others = {}) {
        testing_support::record_current_account(home, ACCOUNT);
        std::filesystem::create_directories(home.root() / "demo");
        folder = std::filesystem::canonical(home.root() / "demo");
        testing_support::AppProcess headless(home);
        for (const std::string& other : others) {
            std::filesystem::create_directories(home.root() / other);
            const testing_support::ChatWindow opened =
                testing_support::open_chat_window(headless, std::filesystem::canonical(home.root() / other));
            const testing_support::CliResult closed = headless.run_cli({"ui", "--window", opened.label, "close"});
            EXPECT_EQ(closed.code, 0) << closed.err;
        }
        window = testing_support::open_chat_window(headless, folder);
        headless.terminate();
    }
};

// The window's page goes to the road check with `query` (after `check=<key>`).
inline void check(const testing_support::ShownApp& shown, const std::string& window, const std::string& key,
                  const std::string& query = "") {
    const testing_support::CliResult navigated =
        shown.app().run_cli({"ui", "--window", window, "navigate", CHECK_PAGE + key + query});
    ASSERT_EQ(navigated.code, 0) << navigated.err;
    ASSERT_EQ(navigated.out, "allowed\n");
}

// A new empty workspace window ("Getting Started") once it is shown: its label and its X window.
// A window not made fails the test (label ""); one not shown gives the id 0.
struct ShownWindow {
    std::string label;
    unsigned long id = 0;
};
inline ShownWindow new_empty_window(const testing_support::ShownApp& shown) {
    const testing_support::CliResult made = shown.app().run_cli({"call", "create_window", "{}"});
    EXPECT_EQ(made.code, 0) << made.err;
    if (made.code != 0) return {};
    return {made.out.substr(0, made.out.find('\n')), shown.find_window("Getting Started — Tolvane Desktop")};
}

}  // namespace shown_windows_test
