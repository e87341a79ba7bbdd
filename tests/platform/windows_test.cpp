// Window records, focus, closing, and the order of Destroyed and the exit request.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/loop.h"
#include "platform/windows.h"
#include "platform_fixture.h"
#include "support/log_capture.h"
#include "support/loop_thread.h"
#include "support/seen_lines.h"

namespace {

using platform::WindowEvent;
using platform::WindowEventKind;
using testing_support::LoopThread;

// Lines written from the main thread, read by the test.
using Lines = testing_support::SeenLines;

// There is no default case, so a compiler that warns about unhandled enumerators points here when
// a kind is added.
std::string kind_name(WindowEventKind kind) {
    switch (kind) {
    case WindowEventKind::close_requested: return "close_requested";
    case WindowEventKind::destroyed: return "destroyed";
    case WindowEventKind::focused: return "focused";
    case WindowEventKind::unfocused: return "unfocused";
    case WindowEventKind::moved: return "moved";
    case WindowEventKind::resized: return "resized";
    case WindowEventKind::theme_changed: return "theme_changed";
    }
    return "?";
}

// Writes a run event as one comparable line. The code is optional: an exit request raised without
// one reads "exit_requested:none", while exit(3) gives "exit_requested:3" and then "exit:3". Ready
// drops the code, as it has no use there.
std::string run_event_line(const platform::RunEvent& e) {
    std::string code = e.code() ? std::to_string(*e.code()) : "none";
    switch (e.kind()) {
    case platform::RunEventKind::ready: return "ready";
    case platform::RunEventKind::exit_requested: return "exit_requested:" + code;
    case platform::RunEventKind::exit: return "exit:" + code;
    }
    return "?";
}

// Waits until an empty job has run on the main thread, and with it the work posted before. What
// that work posts in turn lands behind the empty job, so a test that cares about it has to flush
// twice.
void flush(LoopThread& loop) {
    loop.post_and_wait([] {});
}

class WindowsTest : public testing_support::PlatformTest {};

TEST_F(WindowsTest, CreateKeepsRecordsInCreationOrderAndRefusesBadLabels) {
    auto second = LoopThread::window_config("second");
    second.title = "Second";
    second.page = "second.html";
    second.geometry = {10, 20, 300, 100};
    second.min_width = 400;  // wider than asked: the record keeps the minimum
    // The list order is the creation order, which both the label list and the final focus below
    // depend on.
    LoopThread loop({LoopThread::window_config("main"), second, LoopThread::window_config("third")});
    ASSERT_TRUE(loop.ready());

    EXPECT_EQ(platform::window_labels(), (std::vector<std::string>{"main", "second", "third"}));
    auto info = platform::window("second");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->title, "Second");
    EXPECT_EQ(info->page, "second.html");
    EXPECT_EQ(info->geometry.x, 10);
    EXPECT_EQ(info->geometry.y, 20);
    // The asked width of 300 is raised to the minimum of 400, while the height of 100 stays as
    // given.
    EXPECT_EQ(info->geometry.width, 400);
    EXPECT_EQ(info->geometry.height, 100);
    EXPECT_EQ(info->zoom, 1.0);
    // The window created last took the focus.
    EXPECT_FALSE(platform::window("main")->focused);
    EXPECT_FALSE(platform::window("second")->focused);
    EXPECT_TRUE(platform::window("third")->focused);

    // The label is the window's key, so a second window under it is refused with an error that
    // names the label.
    auto duplicate = platform::create_window(LoopThread::window_config("second"));
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error(), "a window labelled second already exists");
    auto empty = platform::create_window(LoopThread::window_config(""));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "a window label cannot be empty");
    // A refused create must leave no trace: still the three windows made at the start.
    EXPECT_EQ(platform::window_labels().size(), 3u);
    EXPECT_FALSE(platform::window("ghost"));
    EXPECT_FALSE(platform::window_exists("ghost"));
}

TEST_F(WindowsTest, SettersChangeTheRecordAndFailForAnUnknownWindow) {
    auto main = LoopThread::window_config("main");
    main.min_width = 200;
    main.min_height = 100;
    LoopThread loop({main});

    ASSERT_TRUE(platform::set_title("main", "Title"));
    ASSERT_TRUE(platform::set_zoom("main", 1.5));
    ASSERT_TRUE(platform::set_page("main", "other.html"));
    // Only the width breaks its minimum: 50 becomes 200, while 700 is above 100 and is kept. Each
    // side is held to its own limit.
    ASSERT_TRUE(platform::set_geometry("main", {5, 6, 50, 700}));
    // No flush comes first: the setters must have changed the record by the time they return,
    // whichever thread called them.
    auto info = platform::window("main");
    EXPECT_EQ(info->title, "Title");
    EXPECT_EQ(info->zoom, 1.5);
    EXPECT_EQ(info->page, "other.html");
    EXPECT_EQ(info->geometry.width, 200);  // never below the minimum
    EXPECT_EQ(info->geometry.height, 700);
    // NaN is listed because it compares false with everything, so a test for "zero or less" alone
    // would let it through.
    for (double bad : {0.0, -1.0, std::nan("")}) {
        auto refused = platform::set_zoom("main", bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "a zoom must be a positive finite factor");
    }
    // The refused factors left the earlier zoom in place.
    EXPECT_EQ(platform::window("main")->zoom, 1.5);

    // Each status is kept with the name of its call, so a failure in the shared loop below says
    // which setter it was.
    std::vector<std::pair<const char*, tolvane::Status>> unknown;
    unknown.emplace_back("set_title", platform::set_title("ghost", "x"));
    unknown.emplace_back("set_geometry", platform::set_geometry("ghost", {}));
    // The factor is a valid one, so the unknown label is the only reason left for the refusal.
    unknown.emplace_back("set_zoom", platform::set_zoom("ghost", 2));
    unknown.emplace_back("set_page", platform::set_page("ghost", "x.html"));
    unknown.emplace_back("focus", platform::focus("ghost"));
    unknown.emplace_back("set_visible", platform::set_visible("ghost", false));
    unknown.emplace_back("set_maximized", platform::set_maximized("ghost", true));
    unknown.emplace_back("set_fullscreen", platform::set_fullscreen("ghost", true));
    unknown.emplace_back("set_decorations", platform::set_decorations("ghost", false));
    unknown.emplace_back("reload", platform::reload("ghost"));
    unknown.emplace_back("set_theme", platform::set_theme("ghost", platform::Theme::dark));
    for (auto& [name, status] : unknown) {
        ASSERT_FALSE(status) << name;
        EXPECT_EQ(status.error(), "window ghost not found") << name;
    }
}

TEST_F(WindowsTest, PageLoadsRunOnTheMainThreadAfterCreateAndSetPage) {
    Lines loads;
    std::vector<std::thread::id> threads;
    // The hook appends to the vector on the main thread while the test reads it from its own, so
    // both sides take this lock.
    std::mutex threads_mutex;
    platform::set_page_load_hook([&](const std::string& label, const std::string& page) {
        loads.add(label + " " + page);
        std::lock_guard<std::mutex> l(threads_mutex);
        threads.push_back(std::this_thread::get_id());
    });
    // Without configs the loop makes a single window, "main", whose index.html is the first load
    // expected below.
    LoopThread loop;
    // The config is built by a lambda called on the spot, because only its page differs from the
    // default. This create comes from the test's thread with the loop already running, unlike the
    // windows handed to LoopThread.
    ASSERT_TRUE(platform::create_window([] {
        auto c = LoopThread::window_config("extra");
        c.page = "extra.html";
        return c;
    }()));
    ASSERT_TRUE(platform::set_page("main", "settings.html"));
    // A reload names no page: the hook must be given the one on record, so extra.html is expected
    // a second time.
    ASSERT_TRUE(platform::reload("extra"));
    flush(loop);

    // Loads come in the order of the calls that caused them, across windows as well as within one.
    EXPECT_EQ(loads.all(), (std::vector<std::string>{"main index.html", "extra extra.html", "main settings.html",
                                                     "extra extra.html"}));
    std::lock_guard<std::mutex> l(threads_mutex);
    for (auto id : threads) EXPECT_EQ(id, loop.main_thread_id());
}

TEST_F(WindowsTest, ThemeChangesReachTheHookForOneWindowOrEveryWindow) {
    Lines events;
    platform::set_window_event_hook([&](WindowEvent& e) {
        // Only a theme change carries a theme; the other branch checks that the remaining kinds,
        // such as the focus events from creation, have none.
        if (e.kind() == WindowEventKind::theme_changed)
            events.add(e.label() + " " + std::string(platform::theme_name(*e.theme())));
        else
            EXPECT_FALSE(e.theme()) << kind_name(e.kind());
    });
    LoopThread loop({LoopThread::window_config("main"), LoopThread::window_config("settings")});
    // Without a label the change reaches both windows, and their events come in creation order.
    ASSERT_TRUE(platform::set_theme(std::nullopt, platform::Theme::dark));
    ASSERT_TRUE(platform::set_theme("settings", platform::Theme::light));
    flush(loop);

    EXPECT_EQ(events.all(), (std::vector<std::string>{"main dark", "settings dark", "settings light"}));
    // The later call for "settings" alone must not touch what "main" recorded from the first.
    EXPECT_EQ(platform::window("main")->theme, platform::Theme::dark);
    EXPECT_EQ(platform::window("settings")->theme, platform::Theme::light);
}

TEST_F(WindowsTest, StateFlagsStartAsConfiguredAndChangeWithoutEvents) {
    Lines events;
    // Records each kind without a filter, because the test ends by expecting no event at all.
    platform::set_window_event_hook([&](WindowEvent& e) { events.add(kind_name(e.kind()) + " " + e.label()); });
    auto bare = LoopThread::window_config("bare");
    bare.decorations = false;
    // Without this the new window would take the focus and its event would be in the list.
    bare.focused = false;
    LoopThread loop({bare});
    flush(loop);
    auto info = platform::window("bare");
    EXPECT_FALSE(info->decorations);
    EXPECT_FALSE(info->maximized);
    EXPECT_FALSE(info->fullscreen);

    ASSERT_TRUE(platform::set_maximized("bare", true));
    ASSERT_TRUE(platform::set_fullscreen("bare", true));
    ASSERT_TRUE(platform::set_decorations("bare", true));
    flush(loop);
    // Read again, since the info fetched above described the window before the setters ran.
    info = platform::window("bare");
    EXPECT_TRUE(info->maximized);
    EXPECT_TRUE(info->fullscreen);
    EXPECT_TRUE(info->decorations);
    EXPECT_TRUE(events.all().empty());
}

TEST_F(WindowsTest, FocusMovesBetweenWindowsWithEvents) {
    Lines events;
    platform::set_window_event_hook(
        [&](WindowEvent& e) { events.add(kind_name(e.kind()) + " " + e.label()); });
    LoopThread loop({LoopThread::window_config("main"), LoopThread::window_config("other")});
    flush(loop);
    // Creating the two windows moved the focus already. The count of those events is taken here,
    // so that only what follows is compared.
    auto before = events.all().size();

    ASSERT_TRUE(platform::focus("main"));
    ASSERT_TRUE(platform::focus("main"));  // already focused: nothing changes
    // Hiding the focused window takes its focus away, and no other window receives it: "other" is
    // still unfocused at the end.
    ASSERT_TRUE(platform::set_visible("main", false));
    // Only a moved event is expected for this call, with no resized one beside it: the event
    // follows what really changed, not what was passed.
    ASSERT_TRUE(platform::set_geometry("other", {1, 2, 800, 600}));
    flush(loop);

    auto all = events.all();
    // The tail after creation: four lines for four calls, since the first focus call raises two
    // and the repeated one none.
    std::vector<std::string> after(all.begin() + before, all.end());
    EXPECT_EQ(after, (std::vector<std::string>{"unfocused other", "focused main", "unfocused main",
                                               "moved other"}));
    EXPECT_FALSE(platform::window("main")->focused);
    EXPECT_FALSE(platform::window("main")->visible);
    EXPECT_FALSE(platform::window("other")->focused);
}

TEST_F(WindowsTest, CloseRequestCanBePreventedAndOtherwiseDestroysOnTheMainThread) {
    Lines events;
    // Read only after flush has waited for the main thread, so it is kept without a lock.
    std::thread::id hook_thread;
    platform::set_window_event_hook([&](WindowEvent& e) {
        hook_thread = std::this_thread::get_id();
        // Only "keep" objects to its close. The hook must do so during the event itself, as the
        // decision is taken when it returns.
        if (e.kind() == WindowEventKind::close_requested && e.label() == "keep") e.prevent_close();
        if (e.kind() == WindowEventKind::close_requested || e.kind() == WindowEventKind::destroyed)
            events.add(kind_name(e.kind()) + " " + e.label());
    });
    Lines run_events;
    platform::LoopHooks hooks;
    hooks.on_run_event = [&](platform::RunEvent& e) { run_events.add(run_event_line(e)); };
    LoopThread loop({LoopThread::window_config("keep"), LoopThread::window_config("main")}, hooks);

    platform::request_close("keep");
    platform::request_close("main");
    platform::request_close("ghost");  // nothing to close
    flush(loop);

    // "keep" was asked but has no destroyed line, "main" has both in that order, and the unknown
    // label raised nothing.
    EXPECT_EQ(events.all(), (std::vector<std::string>{"close_requested keep", "close_requested main",
                                                      "destroyed main"}));
    EXPECT_EQ(platform::window_labels(), std::vector<std::string>{"keep"});
    EXPECT_EQ(hook_thread, loop.main_thread_id());
    // A window was left, so closing one raised no exit request.
    EXPECT_EQ(run_events.all(), std::vector<std::string>{"ready"});
}

TEST_F(WindowsTest, DestroyedFinishesBeforeThePreventableExitRequest) {
    Lines order;
    platform::set_window_event_hook([&](WindowEvent& e) {
        if (e.kind() != WindowEventKind::destroyed) return;
        // The begin and end lines bracket the hook's body, so anything that ran inside it would
        // show up between them.
        order.add("destroyed " + e.label() + " begins");
        // Work the hook itself queues must not run before the hook finished.
        platform::post([&] { order.add("work queued by the hook"); });
        order.add("destroyed " + e.label() + " ends");
    });
    platform::LoopHooks hooks;
    hooks.on_run_event = [&](platform::RunEvent& e) {
        // Ready comes before the part under test and would only shift the expected lines.
        if (e.kind() == platform::RunEventKind::ready) return;
        order.add(run_event_line(e));
        e.prevent_exit();  // works only for the exit request without a code
    };
    LoopThread loop({LoopThread::window_config("main")}, hooks);

    platform::destroy("main");
    // The first flush lets the destroy run. The job posted by the hook during it may stand behind
    // this flush's own empty job.
    flush(loop);
    flush(loop);  // and the work the hook queued meanwhile
    // The exit request comes ahead of the queued work, so it is raised straight after the hook
    // rather than posted behind it.
    EXPECT_EQ(order.all(), (std::vector<std::string>{"destroyed main begins", "destroyed main ends",
                                                     "exit_requested:none", "work queued by the hook"}));
    // Prevented: the loop still runs main-thread work, with no window left.
    EXPECT_EQ(loop.post_and_wait([] { return platform::window_labels().size(); }), 0u);

    // This request carries a code, so the hook's prevent_exit, which held the loop open before,
    // has no effect and the loop ends with 3.
    platform::exit(3);
    EXPECT_EQ(loop.wait_for_exit(), 3);
    auto all = order.all();
    // Only the last two lines are compared; the earlier ones were checked above.
    std::vector<std::string> tail(all.end() - 2, all.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"exit_requested:3", "exit:3"}));
}

TEST_F(WindowsTest, ClosingTheLastWindowEndsTheLoopWithZero) {
    LoopThread loop;
    platform::request_close("main");
    // No hook prevents the exit here, so the request without a code ends the loop, and a missing
    // code counts as 0.
    EXPECT_EQ(loop.wait_for_exit(), 0);
}

TEST_F(WindowsTest, AThrowingHookIsLoggedAndTheCloseProceeds) {
    // Set up before the loop starts, so that it is already capturing when the hook throws on the
    // main thread.
    testing_support::LogCapture log;
    platform::set_window_event_hook([](WindowEvent& e) {
        if (e.kind() == WindowEventKind::close_requested) throw std::runtime_error("hook broke");
    });
    // The second window keeps the loop running after "other" closes, so the flush below still has
    // a loop to wait for.
    LoopThread loop({LoopThread::window_config("main"), LoopThread::window_config("other")});
    platform::request_close("other");
    flush(loop);

    // A hook that throws has not prevented the close, so the window goes as if the hook had stayed
    // silent.
    EXPECT_FALSE(platform::window_exists("other"));
    bool logged = false;
    // The level and target must match exactly, but the message only has to contain the exception's
    // text, which leaves the wording around it free.
    for (auto& line : log.lines())
        if (line.level == logging::Level::error && line.target == "tolvane_desktop_lib::platform" &&
            line.message.find("hook broke") != std::string::npos)
            logged = true;
    EXPECT_TRUE(logged);
}

}  // namespace
