// Window records beyond geometry and focus: the look a window is built with, its appearance,
// the minimum size, minimising, the focus query and navigation through the window's guard.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/windows.h"
#include "platform_fixture.h"
#include "support/loop_thread.h"
#include "support/seen_lines.h"

namespace {
namespace window_look_test {

using platform::Theme;
using platform::WindowEvent;
using platform::WindowEventKind;
using testing_support::LoopThread;

// Lines added on the main thread, read by the test.
using SeenLines = testing_support::SeenLines;

// The empty job is a barrier: the tests count on work posted to the loop earlier having run once
// post_and_wait returns, so the recorded lines can be compared without sleeping.
void drain(LoopThread& loop) { loop.post_and_wait([] {}); }

class WindowLook : public testing_support::PlatformTest {};

TEST_F(WindowLook, TheLookIsRecordedAsGivenAndACentredWindowSitsMidScreen) {
    auto styled = LoopThread::window_config("styled");
    // A position well away from the middle, so that centring has something to override: x and y
    // are replaced below while 1200 by 800 is kept for the sum.
    styled.geometry = {5, 6, 1200, 800};
    styled.look.forced_theme = Theme::dark;
    styled.look.background = platform::Rgba{0x12, 0x34, 0x56, 0xff};
    styled.look.file_drop = false;
    styled.look.center = true;
    styled.look.transparent_title_bar = true;
    styled.look.hidden_title = true;
    styled.look.traffic_light_inset = std::make_pair(19.0, 30.25);
    styled.look.transparent = true;
    styled.look.material = "under_window_background";
    // The record tells of a guard only through has_navigation_guard, so what this one answers does
    // not matter here.
    styled.navigation_guard = [](const std::string&) { return true; };
    auto plain = LoopThread::window_config("plain");
    plain.geometry = {5, 6, 300, 200};
    LoopThread loop({styled, plain});
    ASSERT_TRUE(loop.ready());

    auto info = platform::window("styled");
    ASSERT_TRUE(info);
    // The look is compared as one value with the config the test still holds, since the braced
    // list above copies its elements.
    EXPECT_EQ(info->look, styled.look);
    EXPECT_TRUE(info->has_navigation_guard);
    // Centring halves the room left over: on a screen 1920 wide, a window 1200 wide would start at
    // (1920 - 1200) / 2 = 360, not at the 5 it asked for.
    EXPECT_EQ(info->geometry.x, (platform::SCREEN_WIDTH - 1200) / 2);
    EXPECT_EQ(info->geometry.y, (platform::SCREEN_HEIGHT - 800) / 2);
    EXPECT_FALSE(info->minimized);

    auto bare = platform::window("plain");
    // A config that sets no look must be recorded as a default-built one, so a changed default
    // shows up here.
    EXPECT_EQ(bare->look, platform::WindowLook{});
    EXPECT_TRUE(bare->look.file_drop);  // on unless switched off
    EXPECT_FALSE(bare->has_navigation_guard);
    EXPECT_EQ(bare->geometry.x, 5);  // not centred: where it was asked to be
    EXPECT_EQ(bare->geometry.y, 6);
}

TEST_F(WindowLook, AppearanceIsTheForcedThemeElseTheSystemsAsItChanges) {
    auto dark = LoopThread::window_config("dark");
    dark.look.forced_theme = Theme::dark;
    auto light = LoopThread::window_config("light");
    light.look.forced_theme = Theme::light;
    LoopThread loop({LoopThread::window_config("follows"), dark, light});

    // One window with the appearance expected of it under each system theme; only the window
    // without a forced theme has two different answers.
    struct Row {
        const char* label;
        Theme with_light_system;
        Theme with_dark_system;
    };
    const Row rows[] = {
        {"follows", Theme::light, Theme::dark},
        {"dark", Theme::dark, Theme::dark},
        {"light", Theme::light, Theme::light},
    };
    for (const Row& row : rows) {
        auto shown = platform::appearance(row.label);
        // Asserted before the dereference, and for each label, so the second loop can dereference
        // without asking again.
        ASSERT_TRUE(shown) << row.label;
        EXPECT_EQ(*shown, row.with_light_system) << row.label;
    }
    // No label means the change is the system's and goes to each window, including the two that
    // force a theme.
    ASSERT_TRUE(platform::set_theme(std::nullopt, Theme::dark));
    for (const Row& row : rows) {
        EXPECT_EQ(*platform::appearance(row.label), row.with_dark_system) << row.label;
        // The free function and the record's own method must agree. For "light" both still answer
        // light here although the recorded theme is now dark.
        EXPECT_EQ(platform::window(row.label)->appearance(), row.with_dark_system) << row.label;
        EXPECT_EQ(platform::window(row.label)->theme, Theme::dark) << row.label;  // the system's stays recorded
    }
    auto unknown = platform::appearance("ghost");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "window ghost not found");
}

TEST_F(WindowLook, ARaisedMinimumSizeGrowsTheWindowAndLaterResizesStayAboveIt) {
    // Declared before the loop because the hook holds a reference to it: locals are destroyed in
    // reverse order, so the list outlives the loop thread that may still add to it.
    SeenLines events;
    platform::set_window_event_hook([&](WindowEvent& e) {
        if (e.kind() == WindowEventKind::resized) events.add("resized " + e.label());
    });
    auto small = LoopThread::window_config("small");
    small.geometry = {0, 0, 500, 400};
    LoopThread loop({small});
    drain(loop);

    // 566 * 1.5 is 849, so a window of 500 by 400 is below the new minimum both ways and must grow
    // to 849 by 500.
    ASSERT_TRUE(platform::set_min_size("small", 566 * 1.5, 500));
    drain(loop);
    auto info = platform::window("small");
    EXPECT_EQ(info->min_width, 849);
    EXPECT_EQ(info->min_height, 500);
    EXPECT_EQ(info->geometry.width, 849);
    EXPECT_EQ(info->geometry.height, 500);
    // Width and height grew in one step, so there is one event, and creating the window raised
    // none.
    EXPECT_EQ(events.all(), std::vector<std::string>{"resized small"});

    // Lowering the minimum leaves the size alone; a resize below the minimum stops at it.
    ASSERT_TRUE(platform::set_min_size("small", 566, 500));
    // 100 by 100 is raised to 566 by 500. The width really falls from 849 to 566, which is why a
    // second resized event is due; the height was 500 already.
    ASSERT_TRUE(platform::set_geometry("small", {0, 0, 100, 100}));
    drain(loop);
    info = platform::window("small");
    EXPECT_EQ(info->geometry.width, 566);
    EXPECT_EQ(info->geometry.height, 500);
    EXPECT_EQ(events.all(), (std::vector<std::string>{"resized small", "resized small"}));

    auto unknown = platform::set_min_size("ghost", 1, 1);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "window ghost not found");
}

TEST_F(WindowLook, MinimisingDropsTheFocusAndOnlyFocusGivesItBack) {
    SeenLines events;
    platform::set_window_event_hook([&](WindowEvent& e) {
        if (e.kind() == WindowEventKind::focused) events.add("focused " + e.label());
        if (e.kind() == WindowEventKind::unfocused) events.add("unfocused " + e.label());
    });
    LoopThread loop({LoopThread::window_config("main")});
    drain(loop);
    // The fallback is the opposite of the expected answer here and below, so a query that returns
    // an error fails the check instead of passing as the right value.
    ASSERT_EQ(platform::is_focused("main").value_or(false), true);

    ASSERT_TRUE(platform::minimize("main"));
    drain(loop);
    EXPECT_TRUE(platform::window("main")->minimized);
    EXPECT_EQ(platform::is_focused("main").value_or(true), false);

    ASSERT_TRUE(platform::unminimize("main"));
    // Read without a drain: the record must already be changed when the call returns.
    EXPECT_FALSE(platform::window("main")->minimized);
    EXPECT_EQ(platform::is_focused("main").value_or(true), false);
    ASSERT_TRUE(platform::focus("main"));
    drain(loop);
    EXPECT_EQ(platform::is_focused("main").value_or(false), true);
    // Three lines and no more: restoring the window raised no focus event of its own, and the last
    // line comes from the explicit focus call.
    EXPECT_EQ(events.all(), (std::vector<std::string>{"focused main", "unfocused main", "focused main"}));

    for (auto status : {platform::minimize("ghost"), platform::unminimize("ghost")}) {
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), "window ghost not found");
    }
    auto query = platform::is_focused("ghost");
    ASSERT_FALSE(query);
    EXPECT_EQ(query.error(), "window ghost not found");
}

TEST_F(WindowLook, NavigationGoesWhereTheGuardAllowsAndNowhereElse) {
    // Loads and guard questions are kept apart, so a refused address can be seen to have been
    // asked about and yet never loaded.
    SeenLines loads;
    SeenLines asked;
    platform::set_page_load_hook([&](const std::string& label, const std::string& page) {
        loads.add(label + " " + page);
    });
    auto guarded = LoopThread::window_config("guarded");
    guarded.navigation_guard = [&](const std::string& url) {
        asked.add(url);
        // Stands for a guard that breaks: the exception must not escape through navigate, which
        // answers with a plain refusal.
        if (url == "throw:me") throw std::runtime_error("the guard broke");
        return url.starts_with("http://localhost");
    };
    auto open = LoopThread::window_config("open");
    LoopThread loop({guarded, open});
    drain(loop);

    struct Row {
        const char* label;
        const char* url;
        bool allowed;
    };
    const Row rows[] = {
        {"guarded", "http://localhost:5173/x", true},
        {"guarded", "https://example.com/", false},
        {"guarded", "throw:me", false},  // a guard that fails refuses
        {"open", "https://example.com/", true},  // no guard: everything goes
    };
    for (const Row& row : rows) {
        // Taken before the call, because after a refusal the record must still show this page. For
        // the second row that is the localhost address the first row loaded.
        const std::string before = platform::window(row.label)->page;
        auto went = platform::navigate(row.label, row.url);
        // The answer has two layers: the outer one fails only for a missing window, the inner bool
        // tells whether the guard let the address through. A refusal is therefore not an error.
        ASSERT_TRUE(went) << row.url;
        EXPECT_EQ(*went, row.allowed) << row.url;
        EXPECT_EQ(platform::window(row.label)->page, row.allowed ? std::string(row.url) : before) << row.url;
    }
    drain(loop);
    // The guard was not asked about its window's first page, index.html, nor about the address
    // given to "open".
    EXPECT_EQ(asked.all(), (std::vector<std::string>{"http://localhost:5173/x", "https://example.com/", "throw:me"}));
    // The first two loads come from creating the windows; of the four navigations only the two
    // allowed ones follow.
    EXPECT_EQ(loads.all(), (std::vector<std::string>{"guarded index.html", "open index.html",
                                                     "guarded http://localhost:5173/x", "open https://example.com/"}));

    auto unknown = platform::navigate("ghost", "http://localhost/");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "window ghost not found");
}

}  // namespace window_look_test
}  // namespace
