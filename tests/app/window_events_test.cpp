// The window-event hook, the page-load hook, the run-event handler and the second-launch
// callback, on the headless platform's loop with recording doubles in the hooks they call.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "account_switch/account_switch.h"
#include "accounts/accounts.h"
#include "analytics/analytics.h"
#include "analytics/sink.h"
#include "app/window_events.h"
#include "app_updates/staged_update/staged_update.h"
#include "close_guard/close_guard.h"
#include "filesystem/filesystem.h"
#include "home_watcher/home_watcher.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "links/links.h"
#include "persistence/persistence.h"
#include "platform/open_urls.h"
#include "platform/windows.h"
#include "support/event_recorder.h"
#include "support/hook_override.h"
#include "support/loop_thread.h"
#include "workspace_list/workspace_list.h"
#include "zoom/zoom.h"

namespace {

using namespace std::chrono_literals;
using testing_support::HookOverride;
using testing_support::LoopThread;
using Calls = std::vector<std::string>;

// The doubles add entries on the loop's thread while the test reads on its own, so the mutex
// guards both sides. calls() hands out a copy, which a test can walk without holding the lock.
class Recorder {
public:
    void add(std::string call) {
        std::lock_guard<std::mutex> l(m_);
        calls_.push_back(std::move(call));
    }
    Calls calls() const {
        std::lock_guard<std::mutex> l(m_);
        return calls_;
    }
    int count(const std::string& call) const {
        int n = 0;
        // Compares the whole text, so the label or folder is part of the match: "stale w2" does
        // not count towards "stale main".
        for (const auto& c : calls()) n += c == call;
        return n;
    }

private:
    mutable std::mutex m_;
    Calls calls_;
};

// Windows that start without focus let a test tie a later focus to the call it makes itself.
platform::WindowConfig unfocused(std::string label) {
    auto config = LoopThread::window_config(std::move(label));
    config.focused = false;
    return config;
}

// Every hook the handlers call records itself; the window hook and the run-event handler are the
// shell's own, wrapped so the test sees when each returned.
class WindowEvents : public testing::Test {
protected:
    WindowEvents()
        : watchers_(home_watcher::release_window_watchers, [this](const std::string& l) { rec.add("watchers " + l); }),
          chats_(close_guard::WorkingChats::set,
                 [this](const std::string& l, const std::vector<std::string>& ids) {
                     // An empty list is recorded as "cleared" and any other as "set", so the tests
                     // can tell that closing a window emptied its list.
                     rec.add("working chats " + l + (ids.empty() ? " cleared" : " set"));
                 }),
          links_(links::forget_window, [this](const std::string& l) { rec.add("links " + l); }),
          save_(persistence::save_windows, [this] { rec.add("save windows"); }),
          closed_(workspace_list::record_workspace_closed,
                  [this](const std::filesystem::path& f) { rec.add("closed " + f.string()); }),
          finish_(account_switch::finish_switch, [this] { rec.add("finish switch"); }),
          apply_(app_updates::staged_update::apply_on_exit, [this] { rec.add("apply staged update"); }),
          stale_(filesystem::mark_home_writability_stale, [this](const std::string& l) { rec.add("stale " + l); }),
          zoom_(zoom::apply_persisted, [this](const std::string& l) { rec.add("zoom " + l); }) {
        tolvane::managed::clear();
        tolvane::managed::manage(std::make_shared<tolvane::AppState>());
        // The shell's handler runs first and the entry is added afterwards. Whatever stands before
        // "destroyed returned" in the record was therefore done by the time the handler returned.
        platform::set_window_event_hook([this](platform::WindowEvent& e) {
            tolvane::on_window_event(e);
            if (e.kind() == platform::WindowEventKind::destroyed) rec.add("destroyed returned " + e.label());
        });
        platform::set_page_load_hook(tolvane::on_page_load);
    }
    ~WindowEvents() override {
        // The loop goes first, because its callbacks capture this fixture and use the recorder.
        // The account switch is reset next, since accounts::SWITCH is global and would carry over
        // into a later test.
        loop_.reset();
        set_switch(false);
        platform::set_window_event_hook(nullptr);
        platform::set_page_load_hook(nullptr);
        tolvane::managed::clear();
    }

    // Opens the given windows on a new loop. Call it before loop() or settle(), which dereference
    // loop_. A failed ASSERT in here returns from start alone; the calling test carries on.
    void start(std::vector<platform::WindowConfig> windows) {
        platform::LoopHooks hooks;
        hooks.on_run_event = [this](platform::RunEvent& e) {
            // The request is noted before the handler runs and the refusal after it, so what the
            // handler does in between lands between the two entries.
            if (e.kind() == platform::RunEventKind::exit_requested) rec.add("exit requested");
            tolvane::on_run_event(e);
            if (e.prevented()) rec.add("exit prevented");
        };
        hooks.on_second_launch = tolvane::on_second_launch;
        loop_ = std::make_unique<LoopThread>(std::move(windows), std::move(hooks));
        ASSERT_TRUE(loop_->ready());
    }
    LoopThread& loop() { return *loop_; }
    // Runs everything queued on the main thread so far.
    void settle() {
        loop_->post_and_wait([] {});
    }

    tolvane::AppState& app() { return tolvane::managed::get<tolvane::AppState>(); }
    void add_record(const std::string& label, std::optional<std::filesystem::path> folder) {
        // Adds both things a workspace window owns, its record and its entry in the lock map, so
        // that a test can check that closing removes both.
        app().windows.with([&](auto& w) { w[label] = tolvane::WindowState{std::move(folder)}; });
        app().window_lock(label);
    }
    std::size_t records() {
        return app().windows.with([](auto& w) { return w.size(); });
    }
    bool has_window_lock(const std::string& label) {
        // Looks in the map itself, because asking window_lock for the label would create the entry
        // being looked for.
        return app().window_locks.with([&](auto& l) { return l.count(label) > 0; });
    }
    // Turning the switch off also clears the pending account, so the two fields do not contradict
    // each other.
    static void set_switch(bool on) {
        accounts::SWITCH.with([&](accounts::Switch& s) {
            s.switching = on;
            s.pending = on ? std::optional<std::string>("acct-2") : std::nullopt;
        });
    }

    // Declared ahead of the doubles, which write to it. Members are destroyed in reverse order, so
    // it outlives them.
    Recorder rec;

private:
    HookOverride<void(const std::string&)> watchers_;
    HookOverride<void(const std::string&, const std::vector<std::string>&)> chats_;
    HookOverride<void(const std::string&)> links_;
    HookOverride<void()> save_;
    HookOverride<void(const std::filesystem::path&)> closed_;
    HookOverride<void()> finish_;
    HookOverride<void()> apply_;
    HookOverride<void(const std::string&)> stale_;
    HookOverride<void(const std::string&)> zoom_;
    std::unique_ptr<LoopThread> loop_;
};

// A sink that tells the recorder when the quit flush reaches it.
class FlushRecordingSink : public analytics::Sink {
public:
    // Keeps a reference, so the recorder must outlive the sink.
    explicit FlushRecordingSink(Recorder& rec) : rec_(rec) {}
    void capture(analytics::Event) override {}
    bool shutdown(std::chrono::milliseconds limit) override {
        // The limit is written into the entry, so a change to the time allowed for the quit flush
        // shows up as a different text.
        rec_.add("analytics flush within " + std::to_string(limit.count()) + " ms");
        return true;
    }

private:
    Recorder& rec_;
};

TEST_F(WindowEvents, ClosingTheLastWorkspaceWindowTearsItDownThenExits) {
    analytics::reset_for_tests();
    // The factory is in place before analytics start, so the sink in use for this run is the
    // recording one.
    analytics::set_sink_factory([this](const std::string&, const std::string&) {
        return std::make_shared<FlushRecordingSink>(rec);
    });
    analytics::start("test-key", "http://127.0.0.1:9", "0.69.0");
    start({LoopThread::window_config("main")});
    add_record("main", "/work/a");
    platform::request_close("main");
    ASSERT_EQ(loop().wait_for_exit(), std::optional<int>(0));
    // The order matters here: the window's teardown is complete before the exit is requested, the
    // analytics flush follows the request, and the staged update comes last.
    const Calls expected = {"watchers main",   "working chats main cleared", "links main",
                            "save windows",    "closed /work/a",             "destroyed returned main",
                            "exit requested",  "analytics flush within 2000 ms", "apply staged update"};
    Calls got;
    // Page loads and focus changes add zoom and stale entries whose place is not part of this
    // order, so they are left out of the comparison.
    for (const auto& c : rec.calls())
        if (!c.starts_with("zoom") && !c.starts_with("stale")) got.push_back(c);
    EXPECT_EQ(got, expected);
    // The factory captures this fixture and must be gone before the fixture is destroyed.
    analytics::set_sink_factory(nullptr);
    analytics::reset_for_tests();
    EXPECT_EQ(records(), 0u);
    EXPECT_FALSE(has_window_lock("main"));
}

TEST_F(WindowEvents, ClosingTheSettingsWindowDropsOnlyItsOwnEntries) {
    start({LoopThread::window_config("main"), LoopThread::window_config("settings")});
    add_record("main", "/work/a");
    platform::request_close("settings");
    settle();
    EXPECT_EQ(rec.count("watchers settings"), 1);
    EXPECT_EQ(rec.count("working chats settings cleared"), 1);
    EXPECT_EQ(rec.count("links settings"), 1);
    // Closing "settings" does not save the window list, unlike closing any of the other windows in
    // these tests.
    EXPECT_EQ(rec.count("save windows"), 0);
    EXPECT_EQ(records(), 1u);
    EXPECT_TRUE(has_window_lock("main"));
    EXPECT_TRUE(platform::loop_running());
}

TEST_F(WindowEvents, ClosingOneOfTwoWorkspaceWindowsKeepsTheOther) {
    start({LoopThread::window_config("main"), LoopThread::window_config("w2")});
    add_record("main", "/work/a");
    add_record("w2", "/work/b");
    platform::request_close("w2");
    settle();
    EXPECT_EQ(records(), 1u);
    // The record is removed, yet its folder still reaches the recent-workspace call, so the
    // handler must take the folder out before the record is lost.
    EXPECT_EQ(rec.count("closed /work/b"), 1);
    EXPECT_EQ(rec.count("save windows"), 1);
    EXPECT_EQ(rec.count("exit requested"), 0);
    EXPECT_TRUE(platform::loop_running());
}

TEST_F(WindowEvents, TheLastWorkspaceWindowClosingWhileSettingsStaysOpenRequestsNoExit) {
    start({LoopThread::window_config("main"), LoopThread::window_config("settings")});
    add_record("main", "/work/a");
    platform::request_close("main");
    settle();
    // No record is left, but the settings window is still open. The exit request depends on open
    // windows and not on records, so none arrives.
    EXPECT_EQ(records(), 0u);
    EXPECT_EQ(rec.count("save windows"), 1);
    EXPECT_EQ(rec.count("exit requested"), 0);
    EXPECT_TRUE(platform::loop_running());
}

TEST_F(WindowEvents, AWindowWithoutARecordStillSavesAndChecksTheSwitch) {
    // This window has no entry in the record map. It is still treated as a workspace window: the
    // list is saved, and with no records left the pending switch is finished. Having no folder, it
    // reports no closed workspace.
    start({LoopThread::window_config("whats-new")});
    set_switch(true);
    platform::request_close("whats-new");
    settle();
    EXPECT_EQ(rec.count("save windows"), 1);
    EXPECT_EQ(rec.count("finish switch"), 1);
    for (const auto& c : rec.calls()) EXPECT_FALSE(c.starts_with("closed ")) << c;
}

TEST_F(WindowEvents, DuringASwitchTheLastWindowFinishesItOnceAndTheExitIsPrevented) {
    start({LoopThread::window_config("main")});
    add_record("main", "/work/a");
    set_switch(true);
    platform::request_close("main");
    settle();
    EXPECT_EQ(rec.count("finish switch"), 1);
    const Calls calls = rec.calls();
    // Gives the position of an entry. A missing one gives the size of the list, so if "finish
    // switch" were absent the comparison below would fail.
    auto at = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) - calls.begin(); };
    EXPECT_LT(at("finish switch"), at("exit requested"));
    EXPECT_EQ(rec.count("exit prevented"), 1);
    // The staged update belongs to a real exit. Here the exit is refused and the loop goes on, so
    // it must not be applied.
    EXPECT_EQ(rec.count("apply staged update"), 0);
    EXPECT_TRUE(platform::loop_running());
}

TEST_F(WindowEvents, ARegisteredRecordKeepsTheProcessRunningWhenTheLastWindowCloses) {
    start({LoopThread::window_config("main")});
    // This record has no window, while "main" has a window and no record. Once "main" closes no
    // window is left, but the remaining record is enough to refuse the exit.
    add_record("restoring", "/work/late");  // a window still being built
    platform::request_close("main");
    settle();
    EXPECT_EQ(rec.count("exit prevented"), 1);
    EXPECT_EQ(rec.count("finish switch"), 0);
    EXPECT_TRUE(platform::loop_running());
}

TEST_F(WindowEvents, AnExitWithACodeProceedsWhileRecordsAreRegistered) {
    start({LoopThread::window_config("main")});
    add_record("main", "/work/a");
    // A record and a running switch each lead to a refusal in the tests above. Both hold here, and
    // the exit still goes through because it carries a code, 3.
    set_switch(true);
    platform::exit(3);
    EXPECT_EQ(loop().wait_for_exit(), std::optional<int>(3));
    EXPECT_EQ(rec.count("exit prevented"), 0);
    EXPECT_EQ(rec.count("apply staged update"), 1);
}

TEST_F(WindowEvents, FocusMarksTheWritabilityScanStaleAndTheCloseGuardDecides) {
    int asked = 0;
    HookOverride guard(close_guard::on_close_requested, [&](platform::WindowEvent& request) {
        ++asked;
        request.prevent_close();
    });
    // Both windows start unfocused, so the focus call below is the one cause of a stale mark and
    // "main" must have none.
    start({unfocused("main"), unfocused("w2")});
    ASSERT_TRUE(platform::focus("w2"));
    platform::request_close("main");
    settle();
    EXPECT_EQ(rec.count("stale w2"), 1);
    EXPECT_EQ(rec.count("stale main"), 0);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(platform::window_exists("main"));
    // A refused close leaves the window in place, and none of the teardown for destroyed windows
    // may run for it.
    EXPECT_EQ(rec.count("watchers main"), 0);
}

TEST_F(WindowEvents, EveryPageLoadReappliesTheSavedZoomAndTheDefaultLeavesItAt1) {
    start({LoopThread::window_config("main")});
    ASSERT_TRUE(platform::set_page("main", "settings.html"));
    settle();
    EXPECT_EQ(rec.count("zoom main"), 2);  // creation and the new page
    EXPECT_EQ(platform::window("main")->zoom, 1.0);
}

TEST_F(WindowEvents, ASystemSwitchToDarkTellsEveryWindow) {
    // Registered before the loop starts, so it is already listening when the theme changes.
    auto sink = std::make_shared<testing_support::RecordingEventSink>();
    platform::add_event_sink(sink);
    start({LoopThread::window_config("main"), LoopThread::window_config("w2")});
    ASSERT_TRUE(platform::set_theme(std::nullopt, platform::Theme::dark));
    settle();
    platform::remove_event_sink(sink);
    const auto events = sink->named("os-theme-changed");
    // Without this check an empty list would pass, since the loop below would have nothing to look
    // at.
    ASSERT_FALSE(events.empty());
    for (const auto& e : events) {
        // An event with no window label is meant for all windows. The label is read for the
        // message alone, and that happens when one is present.
        EXPECT_FALSE(e.window.has_value()) << "sent to one window only: " << *e.window;
        EXPECT_EQ(e.payload, "dark");
    }
}

// ---- Second launches ----

TEST(SecondLaunchLinks, PassesOnOnlyShortAppLinksOfEitherSchemeAndAtMostEight) {
    const std::string long_link = "tolvane-app://" + std::string(2100 - 14, 'x');
    const std::string edge = "tolvane-app://" + std::string(2048 - 14, 'y');
    // The prefix "tolvane-app-dev:" has 16 bytes, which again makes 2048. It has no slashes, so
    // the scheme and its colon are enough for a match.
    const std::string dev_edge = "tolvane-app-dev:" + std::string(2048 - 16, 'd');
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::vector<std::string> passed;
    };
    std::vector<std::string> nine;
    // Nine links, n=0 to n=8. The first eight are kept in their order and n=8 is dropped.
    for (int i = 0; i < 9; ++i) nine.push_back("tolvane-app://open?n=" + std::to_string(i));
    const Case cases[] = {
        {"mixed", {"tolvane", "tolvane-app://open?x=1", "file:///etc/passwd", long_link}, {"tolvane-app://open?x=1"}},
        {"2048 bytes is the limit", {edge, edge + "z"}, {edge}},
        {"other schemes and options", {"--help", "https://x", "tolvane-appx://x", "tolvane-app", ""}, {}},
        // Schemes are matched without regard to case, as URL schemes are.
        {"the schemes in capitals", {"TOLVANE-APP://x", "Tolvane-App-Dev://y", "TOLVANE-APPX://z"},
         {"TOLVANE-APP://x", "Tolvane-App-Dev://y"}},
        {"the development scheme",
         {"tolvane-app-dev://x", "tolvane-app-devx://y", "tolvane-app-dev//z"},
         {"tolvane-app-dev://x"}},
        {"2048 bytes of the development scheme", {dev_edge + "z", dev_edge}, {dev_edge}},
        {"the first eight", nine, std::vector<std::string>(nine.begin(), nine.begin() + 8)},
    };
    for (const Case& c : cases) EXPECT_EQ(tolvane::second_launch_links(c.argv), c.passed) << c.name;
}

class SecondLaunch : public testing::Test {
protected:
    SecondLaunch() {
        // Stores each delivery as a list of its own, under the lock because the tests read the
        // same vector.
        id_ = platform::add_open_url_listener([this](const std::vector<std::string>& urls) {
            std::lock_guard<std::mutex> l(m_);
            got_.push_back(urls);
        });
    }
    // The listener captures this fixture, so it must be removed before the members it writes to
    // are gone.
    ~SecondLaunch() override { platform::remove_open_url_listener(id_); }

    // Returns the first focused label in the platform's order, or nothing when no window has focus
    // or none exists.
    std::optional<std::string> focused() {
        for (const auto& label : platform::window_labels())
            if (platform::window(label)->focused) return label;
        return std::nullopt;
    }
    // Hands a launch to the running loop as the bridge does, and waits until it ran.
    void hand_over(LoopThread& loop, const std::vector<std::string>& argv) {
        platform::deliver_second_launch(argv, "/etc");
        // The empty task is queued behind the launch, so once it has run the launch callback has
        // run too.
        loop.post_and_wait([] {});
    }

    std::mutex m_;
    // One inner list per delivery, so the outer size counts calls and not links.
    std::vector<std::vector<std::string>> got_;

private:
    std::uint64_t id_ = 0;
};

TEST_F(SecondLaunch, OnlyTheShortAppLinkReachesTheListener) {
    platform::LoopHooks hooks;
    hooks.on_second_launch = tolvane::on_second_launch;
    LoopThread loop({LoopThread::window_config("main")}, hooks);
    hand_over(loop, {"tolvane", "tolvane-app://open?x=1", "file:///etc/passwd",
                     "tolvane-app://" + std::string(2100 - 14, 'x')});
    // The lock is declared after the loop and so released before the loop is torn down. A listener
    // call at that moment would not block the shutdown.
    std::lock_guard<std::mutex> l(m_);
    ASSERT_EQ(got_.size(), 1u);
    EXPECT_EQ(got_[0], std::vector<std::string>{"tolvane-app://open?x=1"});
}

TEST_F(SecondLaunch, BringsMainElseAnyWindowForwardAndNeverOpensOne) {
    struct Case {
        const char* name;
        std::vector<std::string> windows;
        std::vector<std::string> may_focus;
    };
    // "main" stands second in the first case, so picking the first window would fail. Without
    // "main" either window will do, and with no window nothing may gain focus.
    const Case cases[] = {
        {"main among others", {"w1", "main", "w2"}, {"main"}},
        {"only other labels", {"w1", "w2"}, {"w1", "w2"}},
        {"no window", {}, {}},
    };
    for (const Case& c : cases) {
        std::vector<platform::WindowConfig> windows;
        // Starting unfocused means that any focus seen later came from the launch.
        for (const auto& label : c.windows) windows.push_back(unfocused(label));
        platform::LoopHooks hooks;
        hooks.on_second_launch = tolvane::on_second_launch;
        LoopThread loop(windows, hooks);
        ASSERT_TRUE(loop.ready()) << c.name;
        // The program name by itself carries no link, so this launch may change the focus and
        // nothing else.
        hand_over(loop, {"tolvane"});
        const auto now_focused = focused();
        if (c.may_focus.empty()) {
            EXPECT_FALSE(now_focused.has_value()) << c.name;
        } else {
            ASSERT_TRUE(now_focused.has_value()) << c.name;
            EXPECT_NE(std::find(c.may_focus.begin(), c.may_focus.end(), *now_focused), c.may_focus.end()) << c.name;
        }
        // An unchanged number of windows shows that the launch opened none, which matters most in
        // the case that starts with zero.
        EXPECT_EQ(platform::window_labels().size(), c.windows.size()) << c.name;
    }
    std::lock_guard<std::mutex> l(m_);
    // The listener must not be called at all, not even with an empty list, after three launches
    // without links.
    EXPECT_TRUE(got_.empty()) << "a launch without links delivered something";
}

}  // namespace
