// What a pick does, on the real main loop with real window records: window actions reach the
// focused window, the native picks open windows, flip the annotations, zoom, quit and open the
// log folder, and a listed workspace is classified on a worker and then alerted about, dropped,
// focused, opened in place or opened in a new window.
#include "menu/picks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "menu/layout.h"
#include "menu/menu.h"
#include "open_transcripts/open_transcripts.h"
#include "platform/calls.h"
#include "platform/folders.h"
#include "platform/menu.h"
#include "platform/volumes.h"
#include "platform/windows.h"
#include "preferences/preferences.h"
#include "support/event_recorder.h"
#include "support/fake_opener.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "support/loop_thread.h"
#include "support/poll.h"
#include "support/temp_home.h"
#include "workspace_list/workspace_list.h"

namespace {
namespace picks_test {

namespace fs = std::filesystem;
using testing_support::LoopThread;
using testing_support::poll_until;

// Answers every dialog at once with "OK" and keeps what was asked.
class RecordingDialogs : public platform::DialogHost {
public:
    // One question as the host received it. The dialog's id is left out because it serves only to
    // answer.
    struct Asked {
        std::string window, kind;
        nlohmann::json options;
    };
    // Answers before it returns, so the code that asked must cope with an answer that arrives
    // while it is still asking.
    bool ask(const std::string& window, std::uint64_t id, const std::string& kind,
             const nlohmann::json& options) override {
        {
            // The lock ends with this inner block, before the answer is given. The answer may run
            // code that opens another dialog, and that would block on this mutex, which is not
            // recursive. Recording before answering also means that whatever follows from the
            // answer finds the question already listed.
            std::lock_guard<std::mutex> l(mutex_);
            asked_.push_back({window, kind, options});
        }
        platform::answer_dialog(id, nlohmann::json("OK"));
        return true;
    }
    std::vector<Asked> asked() const {
        // Hands out a copy made under the lock, so a test can walk through it while further
        // dialogs are added.
        std::lock_guard<std::mutex> l(mutex_);
        return asked_;
    }

private:
    // Mutable so that the const reader can lock it.
    mutable std::mutex mutex_;
    std::vector<Asked> asked_;
};

// The last window created normally ends up with the focus. This one does not ask for it, which
// lets a test choose another window or have none focused.
platform::WindowConfig unfocused(const std::string& label) {
    platform::WindowConfig config = LoopThread::window_config(label);
    config.focused = false;
    return config;
}

// Holds the state a pick works on, while each test builds its own loop because the windows and the
// focus differ. A loop is a local of the test body, so it is gone by the time TearDown takes the
// shared parts away.
class MenuPicks : public ::testing::Test {
protected:
    void SetUp() override {
        // Starts without an account, so a pick that names one counts as made under a different
        // account.
        accounts::set_current(std::nullopt);
        preferences::unload();
        // The picks find the app state through the managed store. It is the same object the
        // fixture keeps, so tests can both prepare window records and read what a pick changed.
        tolvane::managed::manage(app);
        tolvane::managed::manage(std::make_shared<open_transcripts::TranscriptState>());
        platform::add_event_sink(events);
        platform::set_dialog_host(dialogs);
        ASSERT_TRUE(menu::install({}, {}));
    }
    // The event sink, dialog host, menu and managed values are registered outside the fixture, so
    // they must be taken back or the next test would record into this one's objects.
    void TearDown() override {
        platform::set_dialog_host(nullptr);
        platform::remove_event_sink(events);
        platform::set_menu({});
        platform::set_menu_hook(nullptr);
        tolvane::managed::clear();
        accounts::set_current(std::nullopt);
        preferences::unload();
    }

    // Registers a workspace window's state (the platform window is the loop's).
    void workspace_window(const std::string& label, std::optional<fs::path> folder = std::nullopt) {
        // Both folders get the same value. Without a folder the record stands for an empty window,
        // which is the kind that can take a workspace in place. An existing record under the label
        // is replaced.
        tolvane::WindowState state;
        state.workspace_folder = folder;
        state.working_folder = folder;
        (*app->windows.lock())[label] = std::move(state);
    }
    void pick(LoopThread& loop, const std::string& id) {
        // Runs the handler on the loop's thread, where window work belongs, and not on the test's
        // own thread.
        loop.post_and_wait([id] { menu::picks::handle_pick(id); });
        // Whatever the pick posted runs before this returns.
        loop.post_and_wait([] {});
    }
    std::vector<testing_support::RecordedEvent> menu_events() const {
        std::vector<testing_support::RecordedEvent> out;
        // Keeps what the tests on picks count and drops other events, such as
        // "developer-annotations", so that unrelated traffic does not upset the expected sizes.
        for (const auto& event : events->events())
            if (event.event.starts_with("menu-") || event.event == "open-workspace-in-place") out.push_back(event);
        return out;
    }

    testing_support::TempHome home;
    // Shared with the managed store, so it stays alive for as long as either side holds it.
    std::shared_ptr<tolvane::AppState> app = std::make_shared<tolvane::AppState>();
    std::shared_ptr<testing_support::RecordingEventSink> events = std::make_shared<testing_support::RecordingEventSink>();
    std::shared_ptr<RecordingDialogs> dialogs = std::make_shared<RecordingDialogs>();
};

TEST_F(MenuPicks, EveryWindowActionReachesTheFocusedWindowOnly) {
    // "main" is created without the focus and "window-b" with it, so an event sent to the first
    // window by mistake would be noticed.
    LoopThread loop({unfocused("main"), LoopThread::window_config("window-b")});
    workspace_window("main", fs::path("/a"));
    workspace_window("window-b", fs::path("/b"));

    const std::vector<std::string> ids = {"new_tab",       "next_tab",       "prev_tab",      "report_bug",
                                          "new_session",   "open_folder",    "next_session",  "prev_session",
                                          "toggle_viewer", "close_chat_tab", "next_workspace", "toggle_sidebar",
                                          "close_workspace", "keyboard_shortcuts", "new_workspace"};
    for (const std::string& id : ids) pick(loop, id);

    const auto sent = menu_events();
    // Fatal, because the loop below indexes both lists together and would read past the end if an
    // event were lost.
    ASSERT_EQ(sent.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        EXPECT_EQ(sent[i].window, std::optional<std::string>("window-b"));
        // The event name is the menu id with "menu-" in front: "new_tab" arrives as
        // "menu-new_tab". The web UI relies on this, so renaming an id also renames its event.
        EXPECT_EQ(sent[i].event, "menu-" + ids[i]);
        EXPECT_TRUE(sent[i].payload.is_null());
    }
    // Even "close_workspace" and "new_workspace" leave the windows as they are here, since with a
    // focused window they merely send it an event.
    EXPECT_EQ(platform::window_labels(), (std::vector<std::string>{"main", "window-b"}));
}

TEST_F(MenuPicks, CloseTabClosesAFocusedSettingsWindowAndOtherWindowActionsReachIt) {
    LoopThread loop({LoopThread::window_config("main"), LoopThread::window_config("settings")});
    workspace_window("main");

    // Shows that a settings window is treated like any other focused window for ordinary actions.
    // The next pick is the exception.
    pick(loop, "new_tab");
    ASSERT_EQ(menu_events().size(), 1u);
    EXPECT_EQ(menu_events()[0].window, std::optional<std::string>("settings"));

    pick(loop, "close_chat_tab");
    // Closing may complete after the pick has returned, so the test waits for the window to go.
    EXPECT_TRUE(poll_until([] { return !platform::window_exists("settings"); }));
    // Still the single event from "new_tab": closing the settings window takes the place of the
    // event, it does not come on top of it.
    EXPECT_EQ(menu_events().size(), 1u);
    EXPECT_TRUE(platform::window_exists("main"));
}

TEST_F(MenuPicks, WithNothingFocusedAWindowActionDoesNothing) {
    LoopThread loop({unfocused("main")});
    workspace_window("main", fs::path("/a"));
    for (const char* id : {"new_tab", "close_chat_tab", "toggle_sidebar", "unknown_id", "context_menu_copy"})
        pick(loop, id);
    // Covers window actions with no window to go to as well as ids that the pick handler does not
    // know. Neither may fall back to the unfocused "main".
    EXPECT_TRUE(menu_events().empty());
    EXPECT_EQ(platform::window_labels(), std::vector<std::string>{"main"});
}

TEST_F(MenuPicks, NewWorkspaceWithNothingFocusedOpensOrFocusesAnEmptyWindow) {
    // The explicit empty vector asks for a loop with no windows. A loop made with no arguments
    // starts with "main".
    LoopThread loop(std::vector<platform::WindowConfig>{});
    pick(loop, "new_workspace");
    EXPECT_EQ(platform::window_labels(), std::vector<std::string>{"main"});
    // The pick has to create both the platform window and its record. The record has no folder,
    // which makes it an empty window that a later pick can reuse.
    EXPECT_TRUE(app->windows.lock()->contains("main"));
    EXPECT_FALSE(app->windows.lock()->at("main").workspace_folder.has_value());

    // Hiding takes the focus away while the window stays alive. The second pick then has an empty
    // window to find, and must show and focus it instead of creating another.
    ASSERT_TRUE(platform::set_visible("main", false));
    ASSERT_FALSE(*platform::is_focused("main"));
    pick(loop, "new_workspace");
    EXPECT_EQ(platform::window_labels(), std::vector<std::string>{"main"});
    EXPECT_TRUE(*platform::is_focused("main"));
    EXPECT_TRUE(menu_events().empty());
}

TEST_F(MenuPicks, SettingsCheckForUpdatesAndWhatsNewOpenTheirWindows) {
    LoopThread loop(std::vector<platform::WindowConfig>{});
    pick(loop, "check_update");
    ASSERT_TRUE(platform::window_exists("settings"));
    // The settings window shows no workspace, so it must not get a record among the workspace
    // windows.
    EXPECT_FALSE(app->windows.lock()->contains("settings"));
    ASSERT_TRUE(platform::set_visible("settings", false));

    // Another id leads to the same window: the hidden one is brought back with the focus, and the
    // label list still has a single entry.
    pick(loop, "settings");
    EXPECT_EQ(platform::window_labels(), std::vector<std::string>{"settings"});
    EXPECT_TRUE(*platform::is_focused("settings"));

    pick(loop, "whats_new");
    EXPECT_EQ(platform::window_labels(), (std::vector<std::string>{"settings", "whats-new"}));
}

TEST_F(MenuPicks, DeveloperAnnotationsPassTheFlippedCheckMark) {
    LoopThread loop;
    // Goes through the platform instead of the handler, because activating the item is what flips
    // its check mark, and the handler passes on the state after the flip. From off, the first
    // activation gives true and the second false.
    ASSERT_TRUE(platform::activate_menu_item("main", "developer_annotations"));
    ASSERT_TRUE(poll_until([&] { return events->named("developer-annotations").size() == 1; }));
    EXPECT_EQ(events->named("developer-annotations")[0].payload, nlohmann::json(true));
    // The setting must follow the event, or windows opened later would start from another value
    // than the one just announced.
    EXPECT_TRUE(open_transcripts::developer_annotations());

    ASSERT_TRUE(platform::activate_menu_item("main", "developer_annotations"));
    ASSERT_TRUE(poll_until([&] { return events->named("developer-annotations").size() == 2; }));
    EXPECT_EQ(events->named("developer-annotations")[1].payload, nlohmann::json(false));
    EXPECT_FALSE(open_transcripts::developer_annotations());
}

TEST_F(MenuPicks, ZoomPicksZoomEveryWindow) {
    LoopThread loop({LoopThread::window_config("main"), LoopThread::window_config("settings")});
    // Only "main" gets a record, so the zoom reaching "settings" shows that platform windows are
    // zoomed and not just those in the app state.
    workspace_window("main");
    ASSERT_TRUE(platform::activate_menu_item("main", "zoom_in"));
    // Polls because the activation is not waited for. The tolerance allows for 1.1 having no exact
    // binary form.
    ASSERT_TRUE(poll_until([] { return std::abs(platform::window("settings")->zoom - 1.1) < 1e-9; }));
    EXPECT_NEAR(platform::window("main")->zoom, 1.1, 1e-9);

    pick(loop, "zoom_reset");
    EXPECT_NEAR(platform::window("main")->zoom, 1.0, 1e-9);
    // Starts from the reset value, so one step of 0.1 down from 1.0 gives 0.9. Without the reset
    // it would start from 1.1.
    pick(loop, "zoom_out");
    EXPECT_NEAR(platform::window("main")->zoom, 0.9, 1e-9);
}

TEST_F(MenuPicks, ShowLogsOpensTheLogFolder) {
    // Made before the pick so that it is in place to catch the opening, and no real file manager
    // starts.
    testing_support::FakeOpener opener;
    LoopThread loop;
    pick(loop, "show_logs");
    ASSERT_TRUE(opener.wait_for_calls(1));
    // One argument, the folder itself, compared with the platform's own path so that the test does
    // not depend on where logs are kept.
    EXPECT_EQ(opener.calls()[0], std::vector<std::string>{platform::log_dir().string()});
}

TEST_F(MenuPicks, QuitWithNoWorkingChatExitsWithCodeZero) {
    LoopThread loop;
    ASSERT_TRUE(platform::activate_menu_item("main", "quit"));
    // An empty optional would mean that no exit was seen, so comparing with a filled one checks
    // both that the loop ended and the code it ended with.
    EXPECT_EQ(loop.wait_for_exit(), std::optional<int>(0));
}

// ---- listed workspaces ----

class MenuListedPicks : public MenuPicks {
protected:
    void SetUp() override {
        // The base set-up comes first, because the tests here rely on its dialog host, sink and
        // app state as well.
        MenuPicks::SetUp();
        // Resolved through links, since temp folders can lie behind one. Windows are recorded
        // under the resolved path, and an unresolved one would not compare equal.
        folder = fs::canonical(dir.path()) / "project";
        fs::create_directories(folder);
    }
    // How many windows show `path`.
    std::size_t windows_on(const fs::path& path) {
        // Compares paths as they are written, without following links. A window on a link's target
        // therefore counts for the target and not for the link.
        std::size_t count = 0;
        for (const auto& [label, state] : *app->windows.lock())
            if (state.workspace_folder == path) ++count;
        return count;
    }

    testing_support::TempDir dir;
    fs::path folder;
    using RemoveHook = testing_support::HookOverride<tolvane::Result<std::vector<workspace_list::RecentProject>>(
        const fs::path&)>;
    // The removal may be recorded on a worker while the test reads. The mutex and the list are
    // declared before the hook that uses them, so they are destroyed after it.
    std::mutex removed_mutex;
    std::vector<fs::path> removed_paths;
    std::vector<fs::path> removed() {
        std::lock_guard<std::mutex> l(removed_mutex);
        return removed_paths;
    }
    // Records each removal from the workspace list and succeeds.
    std::optional<RemoveHook> remove_workspace{std::in_place, workspace_list::remove_workspace,
                                               [this](const fs::path& path)
                                                   -> tolvane::Result<std::vector<workspace_list::RecentProject>> {
                                                   std::lock_guard<std::mutex> l(removed_mutex);
                                                   removed_paths.push_back(path);
                                                   // An empty list stands for the entries left after
                                                   // the removal. What counts for the pick is that it
                                                   // is a success.
                                                   return std::vector<workspace_list::RecentProject>{};
                                               }};
};

TEST_F(MenuListedPicks, AFolderThatCannotBeUsedIsExplainedAndOnlyAMissingOneIsDropped) {
    const fs::path volumes = fs::canonical(dir.path()) / "volumes";
    fs::create_directories(volumes);
    // Makes a temp folder count as the place where drives appear, so a missing path below it looks
    // like a drive that is not connected.
    testing_support::HookOverride<std::vector<fs::path>()> roots{platform::volume_roots,
                                                                 [volumes] { return std::vector<fs::path>{volumes}; }};
    const fs::path loop_link = fs::canonical(dir.path()) / "loop";
    // The link points to itself, so following it fails with an error other than "not found". The
    // folder is then neither usable nor known to be missing, which is the middle ground the third
    // row needs.
    fs::create_symlink(loop_link, loop_link);
    const fs::path a_file = fs::canonical(dir.path()) / "notes.txt";
    // A path that exists but is a file. It is reported like a missing folder and dropped too.
    std::ofstream(a_file) << "x";

    struct Case {
        std::string id;
        std::string body;
        bool dropped;
    };
    // An entry is dropped where the folder is gone for good. In the last two rows it may come
    // back, when access returns or the drive is connected, so the user keeps the entry and gets a
    // different text.
    const std::vector<Case> cases = {
        {"recent:" + (dir.path() / "gone").string(), "“gone” can’t be found. It may have been moved, renamed, or deleted.",
         true},
        {"place:" + a_file.string(), "“notes.txt” can’t be found. It may have been moved, renamed, or deleted.", true},
        {"recent:" + loop_link.string(),
         "“loop” can’t be opened right now. Tolvane may not have permission to access it, or the drive it’s on isn’t "
         "responding.",
         false},
        {"place:" + (volumes / "Backup" / "work").string(),
         "“work” can’t be reached. It may be on a drive or network share that isn’t connected.", false},
    };
    LoopThread loop;
    workspace_window("main", folder);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // Dialogs and removals pile up over the cases, so each case is measured against the counts
        // taken before its pick.
        const std::size_t before = dialogs->asked().size();
        const std::size_t removed_before = removed().size();
        pick(loop, c.id);
        // The folder is looked at on a worker, so the dialog can come after the pick has returned.
        ASSERT_TRUE(poll_until([&] { return dialogs->asked().size() == before + 1; }));
        const RecordingDialogs::Asked asked = dialogs->asked().back();
        EXPECT_EQ(asked.window, "main");
        EXPECT_EQ(asked.kind, "message");
        EXPECT_EQ(asked.options.at("level"), "warning");
        EXPECT_EQ(asked.options.at("body"), c.body);
        if (c.dropped) {
            ASSERT_TRUE(poll_until([&] { return removed().size() == removed_before + 1; }));
            // Cuts the id after its first colon, so "recent:/tmp/gone" gives "/tmp/gone". Colons
            // later in the path stay. The entry must be removed under the path exactly as it was
            // listed.
            EXPECT_EQ(removed().back().string(), c.id.substr(c.id.find(':') + 1));
        }
    }
    // Two rows expect a removal. A third entry would mean that one of the two kept folders was
    // dropped as well.
    EXPECT_EQ(removed().size(), 2u);
    EXPECT_EQ(platform::window_labels(), std::vector<std::string>{"main"});
}

TEST_F(MenuListedPicks, AFailedDropIsLogged) {
    // Takes away the fixture's succeeding override first, so that the failing one is the
    // replacement in force.
    remove_workspace.reset();
    RemoveHook failing{workspace_list::remove_workspace,
                       [](const fs::path&) -> tolvane::Result<std::vector<workspace_list::RecentProject>> {
                           return tolvane::fail("the list file is read-only");
                       }};
    testing_support::LogCapture log;
    LoopThread loop;
    pick(loop, "recent:" + (dir.path() / "gone").string());
    // The error's own text has to be part of the line. Failing to drop an entry is a warning and
    // nothing more, since the pick has nothing further to do.
    ASSERT_TRUE(poll_until([&] { return log.contains("menu: could not drop the entry: the list file is read-only"); }));
    for (const auto& line : log.lines()) {
        if (!line.message.starts_with("menu: could not drop")) continue;
        EXPECT_EQ(line.target, "tolvane_desktop_lib::menu::picks");
        EXPECT_EQ(line.level, logging::Level::warn);
    }
}

TEST_F(MenuListedPicks, AnOpenFolderIsFocusedAnEmptyWindowOpensItInPlaceElseANewWindowOpens) {
    LoopThread loop({LoopThread::window_config("main"), LoopThread::window_config("window-b")});
    workspace_window("main", folder);
    workspace_window("window-b");  // empty and focused

    // Already open in "main": focused, nothing else.
    pick(loop, "recent:" + folder.string());
    // Focus started on "window-b", so this can become true only through the pick.
    ASSERT_TRUE(poll_until([] { return *platform::is_focused("main"); }));
    EXPECT_TRUE(menu_events().empty());
    EXPECT_EQ(platform::window_labels().size(), 2u);

    // Another folder while the empty window has the focus: it opens there.
    const fs::path other = fs::canonical(dir.path()) / "other";
    fs::create_directories(other);
    // The first pick moved the focus to "main". An empty window takes a folder in place when it is
    // the focused one, so the focus has to go back.
    ASSERT_TRUE(platform::focus("window-b"));
    pick(loop, "place:" + other.string());
    ASSERT_TRUE(poll_until([&] { return !menu_events().empty(); }));
    ASSERT_EQ(menu_events().size(), 1u);
    // The request goes out as an event with the folder as its payload, and the web UI does the
    // rest. Nothing answers it here, so the record of "window-b" stays empty.
    EXPECT_EQ(menu_events()[0].window, std::optional<std::string>("window-b"));
    EXPECT_EQ(menu_events()[0].event, "open-workspace-in-place");
    EXPECT_EQ(menu_events()[0].payload, nlohmann::json(other.string()));
    EXPECT_EQ(platform::window_labels().size(), 2u);

    // With a window on another folder focused: a new window on the folder, by its opened form.
    ASSERT_TRUE(platform::focus("main"));
    const fs::path link = fs::canonical(dir.path()) / "other-link";
    // A second path to the same folder, used to see which of the two forms the new window is
    // recorded under.
    fs::create_directory_symlink(other, link);
    pick(loop, "recent:" + link.string());
    // The count is 1 because of the new window alone: "window-b" was merely sent an event for this
    // folder and its record does not show it.
    ASSERT_TRUE(poll_until([&] { return windows_on(other) == 1; }));
    EXPECT_EQ(platform::window_labels().size(), 3u);
    EXPECT_EQ(windows_on(link), 0u);
    // Still the one event from the step before, so the new window was opened directly and not by
    // asking "main".
    EXPECT_EQ(menu_events().size(), 1u);
}

TEST_F(MenuListedPicks, APickIsDroppedWhenTheAccountChanged) {
    testing_support::LogCapture log;
    LoopThread loop;
    workspace_window("main");
    // A missing folder would normally bring a dialog and a removal, and the next call a window.
    // With the wrong account neither may happen, or one account's pick would change the list or
    // windows of another.
    menu::picks::open_listed_workspace({(dir.path() / "gone").string(), std::string("someone-else")});
    menu::picks::open_listed_workspace({folder.string(), std::string("someone-else")});
    loop.post_and_wait([] {});
    std::size_t lines = 0;
    for (const auto& line : log.lines())
        if (line.message == "menu: the account changed, so the picked workspace does not open") {
            ++lines;
            EXPECT_EQ(line.level, logging::Level::info);
            EXPECT_EQ(line.target, "tolvane_desktop_lib::menu::picks");
        }
    // One line for each of the two picks, so the usable and the missing folder stop at the same
    // check.
    EXPECT_EQ(lines, 2u);
    EXPECT_TRUE(dialogs->asked().empty());
    EXPECT_TRUE(removed().empty());
    EXPECT_TRUE(menu_events().empty());
    EXPECT_EQ(windows_on(folder), 0u);

    // The account changes between the worker and the main thread: nothing opens, no line.
    menu::picks::open_on_main({folder.string(), std::string("someone-else")});
    // Lets anything the call posted run first. Checking at once could pass simply because a window
    // had not been opened yet.
    loop.post_and_wait([] {});
    EXPECT_EQ(windows_on(folder), 0u);
    EXPECT_TRUE(menu_events().empty());
}

}  // namespace picks_test
}  // namespace
