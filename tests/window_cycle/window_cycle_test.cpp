// Window cycling on the headless platform: the order of the registered labels in bytes, wrapping
// at both ends; the cases where nothing happens; a minimised target restored and focused; and
// bring_to_front's logged restore failure and returned focus failure.
#include "window_cycle/window_cycle.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "platform/windows.h"
#include "support/command_call.h"
#include "support/log_capture.h"
#include "support/loop_thread.h"

namespace {
namespace window_cycle_test {

// Both labels sort after "main" because 'm' comes before 'w', and A sorts before B because '0'
// comes before 'f' at the first differing byte. The byte order the tests rely on is therefore
// main, A, B.
constexpr const char* A = "window-0aa0d0b8-0c3a-4c55-9b0e-5a1f2a3b4c5d";
constexpr const char* B = "window-f31c9e02-77d1-4e2b-8a6f-0d9e8c7b6a59";

// Platform windows and the labels registered in app->windows are two separate sets here. The tests
// make them differ on purpose to reach the cases where cycling must leave the focus alone.
class WindowCycling : public ::testing::Test {
protected:
    void SetUp() override {
        app = std::make_shared<tolvane::AppState>();
        tolvane::managed::manage(app);
        window_cycle::register_commands(commands);
    }
    void TearDown() override { tolvane::managed::clear(); }

    // Platform windows that are also registered, created in the given order.
    void open(const std::vector<std::string>& labels) {
        for (const std::string& label : labels) {
            // A failed ASSERT returns from open() and not from the test that called it, so the
            // test body goes on with fewer windows than it asked for.
            ASSERT_TRUE(platform::create_window(testing_support::LoopThread::window_config(label)));
            // operator[] inserts a default entry when the label is absent and leaves an existing
            // one as it is. The key alone registers the window for cycling.
            app->windows.with([&](auto& map) { map[label]; });
        }
    }
    // Asks the platform, not the registered map, so a focused "settings" window is found too. A
    // label whose query fails is skipped, and nullopt means no window reported focus.
    std::optional<std::string> focused() {
        for (const std::string& label : platform::window_labels()) {
            if (auto f = platform::is_focused(label); f && *f) return label;
        }
        return std::nullopt;
    }

    std::shared_ptr<tolvane::AppState> app;
    tolvane::Commands commands;
    // As a member it is constructed before SetUp runs and destroyed after TearDown. It starts with
    // no windows, so each test creates exactly the ones it needs.
    testing_support::LoopThread loop{std::vector<platform::WindowConfig>{}};
};

TEST_F(WindowCycling, MovesInByteOrderAndWraps) {
    // Created out of order: the cycle follows the labels, not the creation.
    open({B, "main", A});
    const struct {
        std::string from;
        bool forward;
        std::string to;
    } cases[] = {
        {"main", true, A},  {A, true, B},  {B, true, "main"},
        {"main", false, B}, {B, false, A}, {A, false, "main"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from + (c.forward ? " forward" : " backward"));
        // Focus is set anew for each case, so a case does not depend on where the previous one
        // ended. Since `from` and `to` differ in all six rows, a call that did nothing would fail
        // the check.
        ASSERT_TRUE(platform::focus(c.from));
        ASSERT_TRUE(window_cycle::focus_adjacent_workspace_window(*app, c.from, c.forward));
        EXPECT_EQ(focused(), c.to);
    }
}

TEST_F(WindowCycling, TheCommandCyclesFromTheCallingWindow) {
    open({"main", A});
    ASSERT_TRUE(platform::focus("main"));
    // With two labels a forward step from "main" gives A, while a step from A would wrap to
    // "main". Ending on A shows that the call was taken as coming from "main".
    const auto moved = testing_support::call_command(commands, "focus_adjacent_workspace_window", {{"forward", true}});
    ASSERT_TRUE(moved.ok) << moved.value;
    EXPECT_TRUE(moved.value.is_null());
    EXPECT_EQ(focused(), A);

    // The number 1 is not accepted as a boolean. The refusal must come before any focus change,
    // which the last check of this test confirms.
    const auto refused = testing_support::call_command(commands, "focus_adjacent_workspace_window", {{"forward", 1}});
    ASSERT_FALSE(refused.ok);
    // rfind with position 0 can match only at index 0, so this is a prefix test that leaves the
    // wording after the colon open.
    EXPECT_EQ(refused.value.get<std::string>().rfind(
                  "invalid args `forward` for command `focus_adjacent_workspace_window`: ", 0),
              0u)
        << refused.value;
    EXPECT_EQ(focused(), A);
}

TEST_F(WindowCycling, NothingHappensWithOneWindowAnUnregisteredCallerOrAMissingTarget) {
    // One workspace window beside the settings window, which never takes part.
    open({"main"});
    ASSERT_TRUE(platform::create_window(testing_support::LoopThread::window_config("settings")));
    // Focus rests on a window outside the cycle, so a step taken by mistake would show as a change
    // of focus.
    ASSERT_TRUE(platform::focus("settings"));
    EXPECT_TRUE(window_cycle::focus_adjacent_workspace_window(*app, "main", true));
    EXPECT_TRUE(window_cycle::focus_adjacent_workspace_window(*app, "settings", true));
    EXPECT_EQ(focused(), "settings");

    // Two registered, but the caller is not one of them.
    open({A});
    ASSERT_TRUE(platform::focus("settings"));
    EXPECT_TRUE(window_cycle::focus_adjacent_workspace_window(*app, "settings", false));
    EXPECT_EQ(focused(), "settings");

    // The target is registered but the platform no longer has it.
    app->windows.with([](auto& map) { map[B]; });
    // Backward from "main" wraps to B, the last label in byte order, which exists only in the map.
    // The call still succeeds, and it does not move on to A instead.
    ASSERT_TRUE(window_cycle::focus_adjacent_workspace_window(*app, "main", false));
    EXPECT_EQ(focused(), "settings");
}

TEST_F(WindowCycling, AMinimisedTargetIsRestoredAndFocused) {
    open({"main", A});
    // Minimising A before focusing "main" makes sure that the later focus on A comes from the
    // cycling call.
    ASSERT_TRUE(platform::minimize(A));
    ASSERT_TRUE(platform::focus("main"));
    ASSERT_TRUE(window_cycle::focus_adjacent_workspace_window(*app, "main", true));
    EXPECT_FALSE(platform::window(A)->minimized);
    EXPECT_EQ(focused(), A);
}

TEST(BringToFront, RestoresThenFocusesAndReturnsTheFocusFailure) {
    testing_support::LoopThread loop{std::vector<platform::WindowConfig>{}};
    ASSERT_TRUE(platform::create_window(testing_support::LoopThread::window_config("main")));
    ASSERT_TRUE(platform::create_window(testing_support::LoopThread::window_config("other")));
    ASSERT_TRUE(platform::minimize("main"));
    {
        // The inner scope ends this capture before the second one starts, so the two calls are
        // judged on separate logs.
        testing_support::LogCapture logs;
        ASSERT_TRUE(window_cycle::bring_to_front("main"));
        EXPECT_FALSE(platform::window("main")->minimized);
        EXPECT_TRUE(platform::window("main")->focused);
        EXPECT_FALSE(logs.contains("could not restore"));
    }
    testing_support::LogCapture logs;
    // Restore and focus both fail for an unknown label, with the same text. The restore failure
    // must not stop the focus attempt, whose error is the one returned.
    const tolvane::Status gone = window_cycle::bring_to_front("nowhere");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "window nowhere not found");
    // The level is checked only on a matching line, so without this flag a missing warning would
    // pass unnoticed.
    bool warned = false;
    for (const auto& line : logs.lines()) {
        if (line.message == "window: could not restore nowhere: window nowhere not found") {
            warned = true;
            EXPECT_EQ(line.level, logging::Level::warn);
        }
    }
    EXPECT_TRUE(warned) << testing::PrintToString(logs.messages());
}

}  // namespace window_cycle_test
}  // namespace
