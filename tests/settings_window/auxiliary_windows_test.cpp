// The settings and what's-new windows on the headless platform, with a real account and real
// preferences: what each is built with, the background the stored theme resolves to, that a
// second request only focuses the open window, and that neither enters the window map.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "commands/commands.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "platform/windows.h"
#include "preferences/preferences.h"
#include "settings_window/settings_window.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/loop_thread.h"
#include "support/temp_home.h"
#include "whats_new_window/whats_new_window.h"

namespace {
namespace auxiliary_windows_test {

// Runs the two window commands by name against the platform's own record of its windows. The
// fixture signs in an account, publishes one AppState and registers both commands in one table.
// Each case then starts a fresh loop with no windows, sends the command through `open`, and reads
// the result back with `platform::window`. A stored theme has to be on disk, with loaded
// preferences dropped, before the command runs, because the look is compared right after the
// window is built.
const platform::Rgba DARK_BACKGROUND{16, 16, 16, 255};
const platform::Rgba LIGHT_BACKGROUND{253, 250, 248, 255};

// One command and the window it must produce; `label` is also the key for every later lookup of
// that window. Sizes are compared as exact doubles.
struct AuxiliaryCase {
    std::string command;
    std::string label, page, title;
    double width, height, min_width, min_height;
};

const std::vector<AuxiliaryCase> AUXILIARY_WINDOWS = {
    {"open_settings", "settings", "settings.html", "Settings", 720, 600, 560, 460},
    {"open_whats_new", "whats-new", "whats-new.html", "What's New", 760, 560, 560, 420},
};

class AuxiliaryWindows : public ::testing::Test {
protected:
    // Preferences are unloaded first so that nothing an earlier test loaded carries over. The test
    // keeps its own pointer to the managed AppState, which lets it inspect the window map after a
    // command has run.
    void SetUp() override {
        preferences::unload();
        ASSERT_TRUE(accounts::set_current(std::string("u1")));
        app = std::make_shared<tolvane::AppState>();
        tolvane::managed::manage(app);
        settings_window::register_commands(commands);
        whats_new_window::register_commands(commands);
    }
    void TearDown() override {
        tolvane::managed::clear();
        accounts::set_current(std::nullopt);
        preferences::unload();
    }
    // Writes the preferences under the "u1" folder, the account SetUp signs in, then unloads so
    // that values loaded for an earlier case are not reused. The theme is pasted into the JSON
    // unescaped, so it must not contain quotes or backslashes.
    void store_theme(const std::string& theme) {
        testing_support::write_file(home.data_home() / "com.tolvane.desktop" / "accounts" / "u1" / "preferences.json",
                                    R"({"version":1,"app":{"theme":")" + theme + R"(","zoom":2.0}})");
        preferences::unload();
    }
    // A failed ASSERT here returns from this helper only, and the calling test carries on; callers
    // therefore check the window themselves.
    void open(const AuxiliaryCase& c) {
        const auto answer = testing_support::call_command(commands, c.command);
        ASSERT_TRUE(answer.ok) << answer.value;
        EXPECT_TRUE(answer.value.is_null());
    }

    // Declared first, so it exists before SetUp runs and is destroyed after the other members.
    testing_support::TempHome home;
    std::shared_ptr<tolvane::AppState> app;
    tolvane::Commands commands;
};

TEST_F(AuxiliaryWindows, EachIsBuiltOnceWithItsOwnValuesAndThenOnlyFocused) {
    for (const AuxiliaryCase& c : AUXILIARY_WINDOWS) {
        SCOPED_TRACE(c.label);
        // The loop is made anew for each case because the exact label list below leaves no room
        // for a window from the previous one.
        testing_support::LoopThread loop{std::vector<platform::WindowConfig>{}};
        open(c);
        const std::optional<platform::WindowInfo> info = platform::window(c.label);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->page, c.page);
        EXPECT_EQ(info->title, c.title);
        EXPECT_DOUBLE_EQ(info->geometry.width, c.width);
        EXPECT_DOUBLE_EQ(info->geometry.height, c.height);
        // The stored zoom of 2.0 does not raise the minimum width of these windows.
        EXPECT_DOUBLE_EQ(info->min_width, c.min_width);
        EXPECT_DOUBLE_EQ(info->min_height, c.min_height);
        EXPECT_TRUE(info->look.center);
        EXPECT_TRUE(info->look.transparent_title_bar);
        EXPECT_TRUE(info->look.hidden_title);
        EXPECT_EQ(info->look.traffic_light_inset, std::make_optional(std::make_pair(18.0, 30.25)));
        EXPECT_FALSE(info->look.transparent);
        EXPECT_EQ(info->look.material, "");
        EXPECT_TRUE(info->look.file_drop);
        EXPECT_EQ(info->look.forced_theme, std::nullopt);
        EXPECT_EQ(info->look.background, LIGHT_BACKGROUND);
        EXPECT_TRUE(info->has_navigation_guard);
        // The guard is the navigation guard.
        EXPECT_EQ(platform::navigate(c.label, "javascript:alert(1)").value_or(true), false);
        // Asks the platform again, since `info` is a copy taken before the navigation.
        EXPECT_EQ(platform::window(c.label)->page, c.page);
        EXPECT_TRUE(app->windows.lock()->empty());

        // A second request builds nothing and gives the open window the focus.
        ASSERT_TRUE(platform::create_window(testing_support::LoopThread::window_config("main")));
        // The focus must have left this window first, or the focus check after the second command
        // would pass even if that command did nothing.
        ASSERT_FALSE(platform::window(c.label)->focused);
        open(c);
        EXPECT_EQ(platform::window_labels(), (std::vector<std::string>{c.label, "main"}));
        EXPECT_TRUE(platform::window(c.label)->focused);
        EXPECT_TRUE(app->windows.lock()->empty());
    }
}

TEST_F(AuxiliaryWindows, TheStoredThemeForcesTheAppearanceAndPicksTheBackground) {
    // With a dark window open, "auto" gives the dark background but "sepia" gives the light one:
    // an unknown theme forces nothing and does not follow the open window. "light" and "dark" are
    // each paired with the opposite surroundings, to show that the stored choice wins.
    const struct {
        const char* theme;
        bool dark_window_open;  // an open window that shows the dark appearance
        std::optional<platform::Theme> forced;
        platform::Rgba background;
    } cases[] = {
        {"auto", true, std::nullopt, DARK_BACKGROUND},
        {"auto", false, std::nullopt, LIGHT_BACKGROUND},
        {"dark", false, platform::Theme::dark, DARK_BACKGROUND},
        {"light", true, platform::Theme::light, LIGHT_BACKGROUND},
        {"sepia", true, std::nullopt, LIGHT_BACKGROUND},
    };
    for (const auto& c : cases) {
        for (const AuxiliaryCase& window : AUXILIARY_WINDOWS) {
            SCOPED_TRACE(std::string(c.theme) + (c.dark_window_open ? " beside a dark window " : " alone ") +
                         window.label);
            store_theme(c.theme);
            testing_support::LoopThread loop{std::vector<platform::WindowConfig>{}};
            if (c.dark_window_open) {
                ASSERT_TRUE(platform::create_window(testing_support::LoopThread::window_config("main")));
                // Must come before `open`, so that the dark window is already there when the
                // background is chosen.
                ASSERT_TRUE(platform::set_theme(std::string("main"), platform::Theme::dark));
            }
            open(window);
            const std::optional<platform::WindowInfo> info = platform::window(window.label);
            ASSERT_TRUE(info);
            EXPECT_EQ(info->look.forced_theme, c.forced);
            EXPECT_EQ(info->look.background, c.background);
        }
    }
}

}  // namespace auxiliary_windows_test
}  // namespace
