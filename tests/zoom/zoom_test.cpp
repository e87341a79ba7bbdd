// Zoom in process: the level table, an action applied to real window records and the real
// preferences file, the menu's zoom items, unknown actions, page loads and a failed persist.
#include "zoom/zoom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "accounts/accounts.h"
#include "app/window_events.h"
#include "commands/commands.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "platform/menu.h"
#include "platform/windows.h"
#include "preferences/preferences.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/loop_thread.h"
#include "support/poll.h"
#include "support/temp_home.h"

namespace {
namespace zoom_test {

namespace fs = std::filesystem;
using testing_support::LoopThread;

// Checks zoom at two depths: the pure level arithmetic first, then the commands acting on real
// window records, menu items and the preferences file. The fixture's `store` plants a factor in
// the preferences, `step` and `level` go through the command dispatcher, and `record` and
// `stored_zoom` read back what reached the windows and the file. Account, app state and window
// loop are set up in that order and the loop is taken down first. Exact comparison of doubles is
// intended throughout.
constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();
constexpr double INFINITE = std::numeric_limits<double>::infinity();

TEST(ZoomLevels, ActionsFollowTheLevelTable) {
    struct Step {
        double stored;
        zoom::ZoomAction action;
        double expected;
    };
    using A = zoom::ZoomAction;
    // A stored value that is no level is first matched to one and then moved from there: 1.05
    // behaves like 1.0, going to 1.1 on `in` and to 0.9, not 1.0, on `out`. Out-of-range values
    // start from the nearer end, so 5.0 steps out to 1.75. NaN and infinity start from 1.0, which
    // is why infinity steps out to 0.9 and not to 1.75.
    const Step steps[] = {
        {1.0, A::in, 1.1},    {1.0, A::out, 0.9},    {0.5, A::in, 0.67},     {0.67, A::out, 0.5},
        {2.0, A::in, 2.0},    {0.5, A::out, 0.5},    {1.375, A::in, 1.5},    {1.375, A::out, 1.1},
        {1.05, A::in, 1.1},   {1.05, A::out, 0.9},   {NOT_A_NUMBER, A::in, 1.1}, {INFINITE, A::out, 0.9},
        {5.0, A::in, 2.0},    {5.0, A::out, 1.75},   {0.1, A::in, 0.67},     {1.5, A::reset, 1.0},
        {0.85, A::in, 0.9},   {1.2, A::out, 1.1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE("stored " + std::to_string(step.stored) + " action " + std::to_string(static_cast<int>(step.action)));
        EXPECT_EQ(zoom::target_factor(step.action, zoom::effective_factor(step.stored)), step.expected);
    }
    EXPECT_EQ(zoom::effective_factor(NOT_A_NUMBER), 1.0);
    EXPECT_EQ(zoom::effective_factor(-INFINITE), 1.0);
    EXPECT_EQ(zoom::effective_factor(5.0), 2.0);
    EXPECT_EQ(zoom::effective_factor(0.2), 0.5);
    // An in-range factor between levels passes through unchanged; matching it to a level belongs
    // to `target_factor`.
    EXPECT_EQ(zoom::effective_factor(1.375), 1.375);
}

// A signed-in account, an app with two workspace windows and the settings window, the real
// preferences and the zoom commands.
class Zoom : public ::testing::Test {
protected:
    // Preferences are unloaded before sign-in and again after sign-out, so one test's loaded
    // values do not carry over to the next.
    void SetUp() override {
        preferences::unload();
        ASSERT_TRUE(accounts::set_current(std::string("u1")));
        app = std::make_shared<tolvane::AppState>();
        tolvane::managed::manage(app);
        {
            // Indexing creates a default record for each label. The inner scope releases the lock
            // before the loop thread starts. "settings" gets a platform window below but no record
            // here, which sets it apart from the workspace windows.
            auto windows = app->windows.lock();
            (*windows)["main"];
            (*windows)["window-b"];
        }
        zoom::register_commands(commands);
        loop = std::make_unique<LoopThread>(std::vector<platform::WindowConfig>{
            LoopThread::window_config("main"), LoopThread::window_config("window-b"),
            LoopThread::window_config("settings")});
        ASSERT_TRUE(loop->ready());
    }
    void TearDown() override {
        // The loop goes first, while the managed app state and the account are still in place.
        loop.reset();
        tolvane::managed::clear();
        accounts::set_current(std::nullopt);
        preferences::unload();
    }

    void store(double factor) {
        // Changes the preferences without touching the windows, which keep their zoom until a step
        // or a page load applies the stored factor. A failed ASSERT here leaves this helper, not
        // the calling test.
        auto stored = preferences::update(nlohmann::json{{"app", {{"zoom", factor}}}});
        ASSERT_TRUE(stored) << stored.error();
    }
    nlohmann::json step(const std::string& action) {
        auto answer = testing_support::call_command(commands, "zoom_step", {{"action", action}});
        EXPECT_TRUE(answer.ok) << answer.value;
        return answer.value;
    }
    double level() {
        auto answer = testing_support::call_command(commands, "zoom_level");
        EXPECT_TRUE(answer.ok) << answer.value;
        return answer.value.get<double>();
    }
    fs::path preferences_file() const {
        return home.data_home() / "com.tolvane.desktop" / "accounts" / "u1" / "preferences.json";
    }
    nlohmann::json stored_zoom() const {
        // Reads the file itself, not the loaded preferences, so it proves that a step was
        // persisted. The value is copied out before the parsed document is destroyed.
        return nlohmann::json::parse(testing_support::read_file(preferences_file()))["app"]["zoom"];
    }
    platform::WindowInfo record(const std::string& label) const {
        auto info = platform::window(label);
        EXPECT_TRUE(info) << label;
        // A missing window yields a default record, so the test reports the failed check and
        // carries on instead of throwing.
        return info.value_or(platform::WindowInfo{});
    }

    testing_support::TempHome home;
    std::shared_ptr<tolvane::AppState> app;
    tolvane::Commands commands;
    std::unique_ptr<LoopThread> loop;
};

TEST_F(Zoom, AStepReachesEveryWindowTheMinimumWidthsAndTheFile) {
    EXPECT_EQ(level(), 1.0);
    EXPECT_TRUE(step("in").is_null());
    EXPECT_EQ(level(), 1.1);
    EXPECT_EQ(stored_zoom(), 1.1);
    for (const char* label : {"main", "window-b", "settings"}) EXPECT_EQ(record(label).zoom, 1.1) << label;
    for (const char* label : {"main", "window-b"}) {
        // The minimum width scales with the zoom from a base of 566, here to about 622.6, while
        // the minimum height stays at 500. Writing the product with the same factor keeps the
        // comparison exact.
        EXPECT_EQ(record(label).min_width, 566 * 1.1) << label;
        EXPECT_EQ(record(label).min_height, 500) << label;
    }
    // The settings window is not a workspace window: its minimum stays.
    EXPECT_EQ(record("settings").min_width, 0);

    step("in");
    step("in");
    // Two more steps lead from 1.1 to 1.5, and 566 * 1.5 is exactly 849.
    EXPECT_EQ(level(), 1.5);
    EXPECT_EQ(record("main").min_width, 849);
    EXPECT_EQ(record("window-b").min_width, 849);

    step("reset");
    EXPECT_EQ(level(), 1.0);
    EXPECT_EQ(stored_zoom(), 1.0);
    EXPECT_EQ(record("settings").zoom, 1.0);
    EXPECT_EQ(record("main").min_width, 566);
}

TEST_F(Zoom, StoredValuesBetweenLevelsAndOutOfRange) {
    struct Case {
        double stored;
        const char* action;
        double expected;
    };
    // The same rules as in the level table, now through the command, the file and a window. 0.3 is
    // raised to 0.5, already the lowest level, so `out` stores 0.5 and thereby replaces the
    // out-of-range value.
    const Case cases[] = {{1.375, "in", 1.5}, {1.375, "out", 1.1}, {1.05, "in", 1.1},
                          {1.05, "out", 0.9}, {5.0, "in", 2.0},    {0.3, "out", 0.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.stored) + " " + c.action);
        store(c.stored);
        step(c.action);
        EXPECT_EQ(stored_zoom(), c.expected);
        EXPECT_EQ(record("window-b").zoom, c.expected);
    }
    store(5.0);
    // No step has run since the store, so the limit of 2.0 is applied when the level is read.
    EXPECT_EQ(level(), 2.0);
}

TEST_F(Zoom, TheMenuItemsFollowTheEndsOfTheRange) {
    auto in_item = platform::make_item("zoom_in", "Zoom In");
    auto out_item = platform::make_item("zoom_out", "Zoom Out");
    ASSERT_TRUE(in_item && out_item);
    platform::set_menu({platform::make_submenu("View", {*in_item, *out_item})});
    // Tells the zoom code which menu ids to enable and disable; it has to be managed before the
    // first step whose effect on the items is checked.
    tolvane::managed::manage(std::make_shared<zoom::ZoomMenu>(zoom::ZoomMenu{"zoom_in", "zoom_out"}));
    const auto enabled = [](const char* id) { return platform::menu_item(id).value().enabled; };

    store(1.75);
    // Steps from 1.75 to the top level, 2.0, where zooming in further is disabled.
    step("in");
    EXPECT_FALSE(enabled("zoom_in"));
    EXPECT_TRUE(enabled("zoom_out"));
    // At the top an "in" still rewrites the factor everywhere.
    ASSERT_TRUE(platform::set_zoom("main", 1.0));
    // The window was set back to 1.0 behind the preferences' back, so its return to 2.0 shows that
    // a step applies the factor even when the level cannot rise.
    step("in");
    EXPECT_EQ(stored_zoom(), 2.0);
    EXPECT_EQ(record("main").zoom, 2.0);
    EXPECT_FALSE(enabled("zoom_in"));

    step("reset");
    EXPECT_TRUE(enabled("zoom_in"));
    EXPECT_TRUE(enabled("zoom_out"));

    store(0.67);
    step("out");
    EXPECT_TRUE(enabled("zoom_in"));
    EXPECT_FALSE(enabled("zoom_out"));
}

TEST_F(Zoom, UnknownActionsChangeNothingAndAreLogged) {
    // A stored factor other than 1.0 makes a mistaken reset visible and ensures there is a file to
    // compare afterwards.
    store(1.25);
    const std::string before = testing_support::read_file(preferences_file());
    testing_support::LogCapture logs;
    const struct {
        const char* action;
        const char* logged;
    } cases[] = {{"IN", "zoom_step: ignoring unknown action \"IN\""},
                 {"in ", "zoom_step: ignoring unknown action \"in \""},
                 {"reset\n", "zoom_step: ignoring unknown action \"reset\\n\""},
                 {"", "zoom_step: ignoring unknown action \"\""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        // An unknown action still answers successfully with null; the error shows up in the log
        // alone.
        EXPECT_TRUE(step(c.action).is_null());
        bool found = false;
        for (const auto& line : logs.lines())
            if (line.message == c.logged) found = line.level == logging::Level::error;
        EXPECT_TRUE(found) << c.logged;
    }
    EXPECT_EQ(testing_support::read_file(preferences_file()), before);
    EXPECT_EQ(record("main").zoom, 1.0);

    // Leaving the key out differs from passing an unknown action: the call itself fails and names
    // the missing key.
    auto missing = testing_support::call_command(commands, "zoom_step", nlohmann::json::object());
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "command zoom_step missing required key action");
}

TEST_F(Zoom, PageLoadsSetTheStoredFactorOnlyWhenItIsNotOne) {
    platform::set_page_load_hook(tolvane::on_page_load);
    // At 1.0 a page load leaves a web view's zoom alone.
    ASSERT_TRUE(platform::set_zoom("main", 0.8));
    ASSERT_TRUE(platform::reload("main"));
    ASSERT_TRUE(platform::create_window(LoopThread::window_config("window-c")));
    // Waits until the loop thread has run an empty task before the window records are read.
    loop->post_and_wait([] {});
    EXPECT_EQ(record("main").zoom, 0.8);
    // A new window starts at 1.0 by itself, so the 0.8 kept by the reloaded window is the real
    // evidence that nothing was applied.
    EXPECT_EQ(record("window-c").zoom, 1.0);

    store(1.25);
    ASSERT_TRUE(platform::create_window(LoopThread::window_config("window-d")));
    ASSERT_TRUE(platform::reload("main"));
    loop->post_and_wait([] {});
    EXPECT_EQ(record("window-d").zoom, 1.25);
    EXPECT_EQ(record("main").zoom, 1.25);

    testing_support::LogCapture logs;
    // With 1.25 stored there is a factor to apply, so the missing window is reached and ends in a
    // log line instead of an exception.
    zoom::apply_persisted("gone");
    EXPECT_TRUE(logs.contains("set_zoom failed for gone on page load: window gone not found"));
    // The hook is set on the platform, not on the fixture, so it is removed here to keep it out of
    // later tests.
    platform::set_page_load_hook(nullptr);
}

TEST_F(Zoom, AFailedPersistKeepsTheNewZoomInTheWindows) {
    // Signing out leaves the preferences with no account to save under. The step still succeeds
    // and changes the windows, and the failure is logged as an error.
    accounts::set_current(std::nullopt);
    preferences::unload();
    testing_support::LogCapture logs;
    step("in");
    EXPECT_EQ(record("main").zoom, 1.1);
    EXPECT_EQ(record("window-b").min_width, 566 * 1.1);
    bool logged = false;
    for (const auto& line : logs.lines())
        if (line.message == "Failed to persist zoom: no account has signed in")
            logged = line.level == logging::Level::error;
    EXPECT_TRUE(logged);
    // Nothing was saved, so the level reads as the default 1.0 although the windows show 1.1.
    EXPECT_EQ(level(), 1.0);
}

TEST_F(Zoom, MinimumWidthsSkipWindowsThePlatformNoLongerHas) {
    {
        auto windows = app->windows.lock();
        (*windows)["window-gone"];
    }
    testing_support::LogCapture logs;
    zoom::apply_shell_min_width(0.5);
    // The factor is passed in directly, without stored preferences: 566 * 0.5 is 283. The stale
    // label neither stops the other windows from being updated nor logs a failed call.
    EXPECT_EQ(record("main").min_width, 283);
    EXPECT_EQ(record("window-b").min_width, 283);
    for (const auto& line : logs.messages()) EXPECT_EQ(line.find("set_min_size failed"), std::string::npos) << line;
}

}  // namespace zoom_test
}  // namespace
