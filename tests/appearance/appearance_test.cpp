// The theme preference as stored, and the background mode it resolves to: "auto" asks the open
// windows (a forced appearance first, else the system theme of the record), "light" without one.
#include "appearance/appearance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "platform/windows.h"
#include "preferences/preferences.h"
#include "support/files.h"
#include "support/loop_thread.h"
#include "support/temp_home.h"

namespace {
namespace appearance_test {

class Appearance : public ::testing::Test {
protected:
    void SetUp() override {
        preferences::unload();
        ASSERT_TRUE(accounts::set_current(std::string("u1")));
    }
    void TearDown() override {
        accounts::set_current(std::nullopt);
        preferences::unload();
    }
    void store_theme(const std::string& theme) {
        testing_support::write_file(home.data_home() / "com.tolvane.desktop" / "accounts" / "u1" / "preferences.json",
                                    R"({"version":1,"app":{"theme":")" + theme + R"("}})");
        preferences::unload();
    }

    testing_support::TempHome home;
};

TEST_F(Appearance, LoadModeIsTheStoredTextUnchanged) {
    EXPECT_EQ(appearance::load_mode(), "auto");
    for (const std::string theme : {"dark", "light", "sepia", "Dark"}) {
        store_theme(theme);
        EXPECT_EQ(appearance::load_mode(), theme);
    }
}

TEST_F(Appearance, AutoResolvesFromTheFirstWindowThatAnswersElseLight) {
    // No window at all.
    EXPECT_EQ(appearance::resolved_background_mode("auto"), "light");
    // Any other text passes unchanged, whatever the windows show.
    testing_support::LoopThread loop(std::vector<platform::WindowConfig>{});
    platform::WindowConfig forced = testing_support::LoopThread::window_config("forced");
    forced.look.forced_theme = platform::Theme::dark;
    ASSERT_TRUE(platform::create_window(forced));
    ASSERT_TRUE(platform::create_window(testing_support::LoopThread::window_config("system")));
    for (const std::string theme : {"sepia", "light", "dark", "AUTO", ""}) {
        SCOPED_TRACE(theme);
        EXPECT_EQ(appearance::resolved_background_mode(theme), theme);
    }
    // The first window in the platform's order decides: its forced appearance.
    EXPECT_EQ(appearance::resolved_background_mode("auto"), "dark");
    // With that one gone, the next one's system theme.
    platform::destroy("forced");
    ASSERT_TRUE(loop.post_and_wait([] { return !platform::window_exists("forced"); }));
    EXPECT_EQ(appearance::resolved_background_mode("auto"), "light");
    ASSERT_TRUE(platform::set_theme(std::nullopt, platform::Theme::dark));
    EXPECT_EQ(appearance::resolved_background_mode("auto"), "dark");
}

}  // namespace appearance_test
}  // namespace
