// Workspace windows on the headless platform's loop, with a real account, real preferences and
// real workspace and conversation files: what `create_app_window` builds and registers, the empty
// window, the focused workspace window, the title and minimum width, and the commands
// `create_window`, `get_window_init` and `open_onboarding_window` through the dispatcher.
#include "workspace_windows/workspace_windows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "app/window_commands.h"
#include "commands/commands.h"
#include "conversation_files/conversation_files.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "open_transcripts/open_transcripts.h"
#include "persistence/load.h"
#include "persistence/persistence.h"
#include "platform/windows.h"
#include "preferences/preferences.h"
#include "project_records/persisted_window.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/loop_thread.h"
#include "support/poll.h"
#include "support/temp_home.h"
#include "workspace_list/workspace_list.h"
#include "workspaces/record.h"
#include "workspaces/workspaces.h"

namespace {
namespace windows_test {

namespace fs = std::filesystem;
using project_records::PersistedWindow;
using testing_support::HookOverride;

// A platform answer as a value the checks can compare; none for a failure.
std::optional<bool> answer_of(const tolvane::Result<bool>& answer) {
    // A failed call becomes an empty optional, which equals neither `true` nor `false`; a check
    // that expects `false` therefore can't be met by a call that failed.
    return answer ? std::optional<bool>(*answer) : std::nullopt;
}

// The shape is a lowercase version 4 UUID after "window-": the third group starts with 4 and the
// fourth with 8, 9, a or b. Short labels that tests pick themselves, such as "window-2", don't
// match, so a match shows that the label was generated.
const std::regex NEW_LABEL("^window-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// ---- Pure parts ----

TEST(WindowTitle, NamesTheFoldersLastNamedComponent) {
    // "/" has no named component and so shares the title of no folder, while trailing slashes and
    // a final "." are skipped to reach "Notes". In the last case the byte 0xff is not valid UTF-8
    // and must come out as U+FFFD, the bytes EF BF BD. Its literal is split before "c" because a
    // hex escape takes in every hex digit that follows, and "\xffc" would be one escape too large
    // for a char.
    const struct {
        std::optional<std::string> folder;
        std::string title;
    } cases[] = {
        {std::nullopt, "Getting Started — Tolvane Desktop"},
        {"/", "Getting Started — Tolvane Desktop"},
        {"/home/ada/Notes", "Notes — Tolvane Desktop"},
        {"/home/ada/Notes/", "Notes — Tolvane Desktop"},
        {"/home/ada/Notes//", "Notes — Tolvane Desktop"},
        {"/home/ada/Notes/.", "Notes — Tolvane Desktop"},
        {"relative/Draft", "Draft — Tolvane Desktop"},
        {"/srv/Café Ü", "Café Ü — Tolvane Desktop"},
        {std::string("/srv/b\xff" "c"), "b\xEF\xBF\xBD" "c — Tolvane Desktop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.value_or("(none)"));
        EXPECT_EQ(tolvane::window_title(c.folder ? std::optional<fs::path>(*c.folder) : std::nullopt), c.title);
    }
}

TEST(WorkspaceMinWidth, Is566TimesTheClampedZoom) {
    // The factor is held between 0.5 and 2.0 before it is multiplied: 3.0 counts as 2.0 and gives
    // 1132, 0.25 counts as 0.5 and gives 283. Values that are not finite are not clamped to the
    // nearer bound but count as 1.0, so both infinities and NaN give 566.
    const struct {
        double factor;
        double width;
    } cases[] = {
        {1.0, 566},
        {1.5, 849},
        {3.0, 1132},
        {0.25, 283},
        {0.5, 283},
        {2.0, 1132},
        {std::numeric_limits<double>::quiet_NaN(), 566},
        {std::numeric_limits<double>::infinity(), 566},
        {-std::numeric_limits<double>::infinity(), 566},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.factor);
        EXPECT_DOUBLE_EQ(tolvane::workspace_min_width(c.factor), c.width);
    }
}

// ---- On the loop ----

// The answer of one command called from window `window`, with its keys in the order written.
struct OrderedAnswer {
    // Stays false in the `{}` that `call_from` returns when no answer came, so a caller that
    // asserts `ok` stops before it reads a null value.
    bool ok = false;
    // The ordered variant is needed because plain `nlohmann::json` sorts its keys, and the
    // `get_window_init` tests compare key order and dumped text.
    nlohmann::ordered_json value;
};

// Turns the dispatcher's callback into a blocking call: the responder fulfils a promise and the
// test thread waits on its future. `window` is just the caller's label; no window or state has to
// exist under it.
OrderedAnswer call_from(const tolvane::Commands& commands, const std::string& window, const std::string& name,
                        nlohmann::json args = nlohmann::json::object()) {
    // The responder holds a share of the promise, so an answer that arrives after the wait below
    // has given up still finds it alive. Each call gets a promise of its own, since a promise
    // takes one value and throws on a second.
    auto answer = std::make_shared<std::promise<OrderedAnswer>>();
    auto got = answer->get_future();
    platform::Call call;
    call.name = name;
    call.args = std::move(args);
    call.window = window;
    call.responder = platform::Responder(
        [answer](bool ok, const platform::Answer& value) { answer->set_value(OrderedAnswer{ok, value}); });
    // An unknown command ends here at once instead of running into the 30 second wait.
    // `ADD_FAILURE` is used because the `ASSERT_` macros return without a value, which a function
    // with a result can't do.
    if (!tolvane::dispatch_command(commands, call)) {
        ADD_FAILURE() << name << " was not handled";
        return {};
    }
    // `get` alone would block forever on a command that drops its responder; the limit turns that
    // into a failed test.
    if (got.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << name << " did not answer";
        return {};
    }
    return got.get();
}

// Gives each test its own home, account, application state and running loop, and replaces two
// hooks with recorders, so that tests can count recorded folders and window-list saves. Tests act
// through the platform or `call_from` and then read back through the locked helpers below.
class WorkspaceWindows : public ::testing::Test {
protected:
    void SetUp() override {
        // Preferences are held per process, so those an earlier test loaded have to go before this
        // test's home is used.
        preferences::unload();
        // The account id is also the folder name in the path that `write_preferences` builds; the
        // two must stay the same.
        ASSERT_TRUE(accounts::set_current(std::string("u1")));
        app = std::make_shared<tolvane::AppState>();
        tolvane::managed::manage(app);
        tolvane::managed::manage(std::make_shared<open_transcripts::TranscriptState>());
        tolvane::register_window_commands(commands);
        // The loop starts with an empty list of windows, so "main" is free until a test builds it.
        loop = std::make_unique<testing_support::LoopThread>(std::vector<platform::WindowConfig>{});
        // A fatal failure here skips the test body but not `TearDown`, which therefore has to cope
        // with a setup that stopped halfway.
        ASSERT_TRUE(loop->ready());
    }
    void TearDown() override {
        // The loop goes before the wait for the pool, so work it hands over up to its end is still
        // waited for.
        loop.reset();
        // Window building records folders on pool threads that reach the application state.
        testing_support::wait_for_idle_pool();
        // Comes after the wait because a pool task still running would look for the state that is
        // removed here.
        tolvane::managed::clear();
        accounts::set_current(std::nullopt);
        preferences::unload();
    }

    // A folder named `name` that exists, in its canonical spelling.
    std::string folder(const std::string& name) const {
        // The folder is made before `canonical`, which fails on a path that doesn't exist. The
        // canonical form matters because windows keep that spelling: where the temporary directory
        // lies behind a symlink, the plain path would not compare equal.
        const fs::path path = folders.path() / name;
        fs::create_directories(path);
        return fs::canonical(path).string();
    }
    // The file is written first and the loaded copy dropped after it, so the next read takes the
    // new bytes. Without the unload, a second call in one test could leave the earlier theme and
    // zoom in effect.
    void write_preferences(const std::string& bytes) {
        testing_support::write_file(home.data_home() / "com.tolvane.desktop" / "accounts" / "u1" / "preferences.json",
                                    bytes);
        preferences::unload();
    }
    // Returns a copy made under the lock, so checks on it don't hold up the application and don't
    // see later changes; ask again after each action. `find` is used because `operator[]` would
    // add the very entry whose absence is being tested.
    std::optional<tolvane::WindowState> state_of(const std::string& label) {
        auto locked = app->windows.lock();
        const auto it = locked->find(label);
        if (it == locked->end()) return std::nullopt;
        return it->second;
    }
    // Labels come in the map's own order, and a test below counts on "main" standing ahead of a
    // "window-" label. Windows made directly through `platform::create_window` are not in this
    // map.
    std::vector<std::string> registered() {
        std::vector<std::string> labels;
        auto locked = app->windows.lock();
        for (const auto& entry : *locked) labels.push_back(entry.first);
        return labels;
    }
    // Copies under the mutex because the recorder may add a folder from another thread meanwhile.
    std::vector<std::string> opened_folders() {
        std::lock_guard<std::mutex> l(recorded);
        return opened;
    }
    // The count runs from the start of the test and is not reset, so expectations are totals
    // rather than differences.
    int saves() {
        std::lock_guard<std::mutex> l(recorded);
        return saved;
    }

    testing_support::TempHome home;
    testing_support::TempDir folders;
    std::shared_ptr<tolvane::AppState> app;
    tolvane::Commands commands;
    std::unique_ptr<testing_support::LoopThread> loop;
    // Guards `opened` and `saved`. Members are destroyed in reverse order, so the two hook
    // overrides below, whose lambdas use these three, must stay declared after them.
    std::mutex recorded;
    std::vector<std::string> opened;
    int saved = 0;
    // Takes the place of the workspace list's recorder: the folder is noted here, with repeats
    // kept, so a test can tell four builds on one folder from one.
    HookOverride<void(const fs::path&)> record_opened{workspace_list::record_workspace_opened,
                                                      [this](const fs::path& f) {
                                                          std::lock_guard<std::mutex> l(recorded);
                                                          opened.push_back(f.string());
                                                      }};
    HookOverride<void()> record_saves{persistence::save_windows, [this] {
                                          std::lock_guard<std::mutex> l(recorded);
                                          ++saved;
                                      }};
};

TEST_F(WorkspaceWindows, CreateAppWindowBuildsEverySettingOfAWorkspaceWindow) {
    // Just "dark" and "light" force a theme; "auto" and the unknown "sepia" leave it unset. The
    // widths are 566 times the clamped zoom, for example 566 × 1.5 = 849.
    const struct {
        const char* preferences;
        std::optional<platform::Theme> forced;
        double min_width;
    } cases[] = {
        {R"({"version":1,"app":{"theme":"dark","zoom":1.5}})", platform::Theme::dark, 849},
        {R"({"version":1,"app":{"theme":"light","zoom":3.0}})", platform::Theme::light, 1132},
        {R"({"version":1,"app":{"theme":"auto","zoom":0.25}})", std::nullopt, 283},
        {R"({"version":1,"app":{"theme":"sepia","zoom":1.0}})", std::nullopt, 566},
    };
    const std::string notes = folder("Notes");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preferences);
        // Has to precede the build, which takes theme and zoom from the preferences.
        write_preferences(c.preferences);
        // Earlier windows stay open through the loop, and the platform refuses a label in use, so
        // each case needs a new one.
        const std::string label = "window-" + std::to_string(++n);
        ASSERT_TRUE(tolvane::create_app_window(*app, PersistedWindow::create(label, notes)));
        const std::optional<platform::WindowInfo> info = platform::window(label);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->page, "index.html");
        EXPECT_EQ(info->title, "Notes — Tolvane Desktop");
        EXPECT_DOUBLE_EQ(info->geometry.width, 1200);
        EXPECT_DOUBLE_EQ(info->geometry.height, 800);
        EXPECT_DOUBLE_EQ(info->min_width, c.min_width);
        EXPECT_DOUBLE_EQ(info->min_height, 500);
        EXPECT_EQ(info->look.forced_theme, c.forced);
        EXPECT_TRUE(info->look.center);
        EXPECT_TRUE(info->look.transparent_title_bar);
        EXPECT_TRUE(info->look.hidden_title);
        EXPECT_EQ(info->look.traffic_light_inset, std::make_optional(std::make_pair(19.0, 30.25)));
        EXPECT_TRUE(info->look.transparent);
        EXPECT_EQ(info->look.material, "under_window_background");
        EXPECT_FALSE(info->look.background);
        EXPECT_FALSE(info->look.file_drop);
        // The guard is the navigation guard: a loopback page loads, a file URL does not.
        EXPECT_EQ(answer_of(platform::navigate(label, "file:///etc/passwd")), false);
        // Asks the platform again, since `info` was taken before the navigation. The page must be
        // unchanged, which shows that the refused address was not loaded in spite of the `false`.
        EXPECT_EQ(platform::window(label)->page, "index.html");
        EXPECT_EQ(answer_of(platform::navigate(label, "http://localhost:5173/x")), true);
        EXPECT_EQ(platform::window(label)->page, "http://localhost:5173/x");

        const std::optional<tolvane::WindowState> state = state_of(label);
        ASSERT_TRUE(state);
        // With no session active, the working folder is the workspace folder itself.
        EXPECT_EQ(state->workspace_folder, fs::path(notes));
        EXPECT_EQ(state->working_folder, fs::path(notes));
    }
    // Each build records the workspace as opened; none saves the window list.
    EXPECT_EQ(opened_folders(), std::vector<std::string>(4, notes));
    // Saving is left to the caller: the `create_window` command saves once per new window, as its
    // tests show, while a direct build must not.
    EXPECT_EQ(saves(), 0);
}

TEST_F(WorkspaceWindows, CreateAppWindowReadsTheConversationsOfTheFolderAndStampsGenerationsInOrder) {
    const std::string project = folder("project");
    tolvane::Conversation kept = tolvane::Conversation::create();
    kept.title = "Kept from its file";
    const fs::path dir = conversation_files::conversations_dir(project).value();
    testing_support::write_file(conversation_files::file_in(dir, kept.id).value(), tolvane::conversation_pretty(kept));
    // The record gets just the id, in the list of known conversations, in the open tabs and as the
    // active one. The title expected below can thus come from nowhere but the conversation file
    // written above.
    ASSERT_TRUE(workspaces::update(project, [&](workspaces::WorkspaceFile& file) {
        file.state.lists.ids = {kept.id};
        file.state.lists.conversations.open = {kept.id};
        file.state.lists.conversations.active_id = kept.id;
    }));

    ASSERT_TRUE(tolvane::create_app_window(*app, persistence::persisted_window_for(*app, "main", project)));
    ASSERT_TRUE(tolvane::create_app_window(*app, PersistedWindow::create("window-2", std::nullopt)));
    const auto main = state_of("main");
    const auto second = state_of("window-2");
    // Stops the test before the `->` below would reach into an empty optional.
    ASSERT_TRUE(main && second);
    ASSERT_EQ(main->conversations.conversations.size(), 1u);
    EXPECT_EQ(main->conversations.conversations[0].title, "Kept from its file");
    EXPECT_EQ(main->conversations.active_id, kept.id);
    // The exact number isn't fixed, because other tests in the same process may already have used
    // some. What counts is that the next build gets the following one.
    EXPECT_GE(main->generation, 1u);
    EXPECT_EQ(second->generation, main->generation + 1);
    // The empty window has no folder, no working folder and records no workspace.
    EXPECT_FALSE(second->workspace_folder);
    EXPECT_FALSE(second->working_folder);
    EXPECT_EQ(platform::window("window-2")->title, "Getting Started — Tolvane Desktop");
    EXPECT_EQ(opened_folders(), std::vector<std::string>{project});
}

TEST_F(WorkspaceWindows, AnEntryUnderTheLabelIsReplacedAndARefusedBuildRegistersNothing) {
    // `operator[]` makes the entry, so the map holds state for "main" while the platform has no
    // such window yet.
    app->windows.with([](auto& map) {
        map["main"].active_session_id = "left-over";
        map["main"].auto_named_sessions = 9;
    });
    ASSERT_TRUE(tolvane::create_app_window(*app, PersistedWindow::create("main", std::nullopt)));
    const auto replaced = state_of("main");
    ASSERT_TRUE(replaced);
    // Both seeded values must be gone: the build puts in a whole new state and doesn't merge into
    // the old one.
    EXPECT_FALSE(replaced->active_session_id);
    EXPECT_EQ(replaced->auto_named_sessions, 0u);

    // The platform refuses a second window "main": the error is tagged, the entry stays as it was
    // and no workspace is recorded.
    const tolvane::Status refused = tolvane::create_app_window(*app, PersistedWindow::create("main", folder("x")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "[rs:create_app_window] a window labelled main already exists");
    const auto kept = state_of("main");
    ASSERT_TRUE(kept);
    // A build that had touched the entry would have stamped a new generation, so an equal number
    // shows that the refusal left it alone.
    EXPECT_EQ(kept->generation, replaced->generation);
    EXPECT_FALSE(kept->workspace_folder);
    EXPECT_TRUE(opened_folders().empty());
}

TEST_F(WorkspaceWindows, OpenEmptyWindowBuildsMainThenAnotherLabelAndOtherwiseOnlyFocuses) {
    // No window at all: "main", empty.
    tolvane::open_empty_window(*app);
    EXPECT_EQ(registered(), std::vector<std::string>{"main"});
    EXPECT_FALSE(state_of("main")->workspace_folder);

    // An empty window is open: it only gets the focus back.
    ASSERT_TRUE(platform::create_window(testing_support::LoopThread::window_config("settings")));
    // The new "settings" window has taken the focus. Without this check, the later `true` could
    // just mean that "main" had never lost it.
    ASSERT_EQ(answer_of(platform::is_focused("main")), false);
    tolvane::open_empty_window(*app);
    // "settings" is missing because it was made through the platform and never registered; a
    // second workspace window would show up here.
    EXPECT_EQ(registered(), std::vector<std::string>{"main"});
    EXPECT_EQ(answer_of(platform::is_focused("main")), true);

    // The command does the same.
    const OrderedAnswer onboarding = call_from(commands, "main", "open_onboarding_window");
    ASSERT_TRUE(onboarding.ok);
    EXPECT_TRUE(onboarding.value.is_null());
    EXPECT_EQ(registered(), std::vector<std::string>{"main"});

}

TEST_F(WorkspaceWindows, OpenEmptyWindowBesideAMainOnAFolderTakesANewLabel) {
    // A window on a folder can't serve as the empty one, and it occupies the label "main", so both
    // shortcuts of `open_empty_window` are closed.
    ASSERT_TRUE(tolvane::create_app_window(*app, PersistedWindow::create("main", folder("busy"))));
    tolvane::open_empty_window(*app);
    const std::vector<std::string> labels = registered();
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_EQ(labels[0], "main");
    EXPECT_TRUE(std::regex_match(labels[1], NEW_LABEL)) << labels[1];
    EXPECT_FALSE(state_of(labels[1])->workspace_folder);
    EXPECT_EQ(saves(), 0);
}

TEST_F(WorkspaceWindows, AnEmptyEntryWhoseWindowIsGoneIsNotReused) {
    // A default entry has no workspace folder, so going by state alone it looks like an empty
    // window to focus. No platform window exists under its label, and the call must build "main"
    // instead.
    app->windows.with([](auto& map) { map["window-gone"]; });
    tolvane::open_empty_window(*app);
    EXPECT_TRUE(platform::window_exists("main"));
    EXPECT_TRUE(state_of("main"));
}

TEST_F(WorkspaceWindows, TheFocusedWorkspaceWindowIsARegisteredOne) {
    ASSERT_TRUE(tolvane::create_app_window(*app, PersistedWindow::create("main", folder("a"))));
    ASSERT_TRUE(tolvane::create_app_window(*app, PersistedWindow::create("window-x", std::nullopt)));
    ASSERT_TRUE(platform::create_window(testing_support::LoopThread::window_config("settings")));
    const struct {
        const char* focus;
        // The flag beside the label tells whether that window has a workspace folder: false for
        // "window-x", true for "main".
        std::optional<std::pair<std::string, bool>> focused;
    } cases[] = {
        {"settings", std::nullopt},
        {"window-x", std::make_pair(std::string("window-x"), false)},
        {"main", std::make_pair(std::string("main"), true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.focus);
        ASSERT_TRUE(platform::focus(c.focus));
        EXPECT_EQ(tolvane::focused_workspace_window(*app), c.focused);
    }
    // The last case left the focus on "main", so minimizing it leaves no workspace window focused.
    // Reordering the cases would minimize a window that didn't have the focus.
    ASSERT_TRUE(platform::minimize("main"));
    EXPECT_EQ(tolvane::focused_workspace_window(*app), std::nullopt);
}

// ---- get_window_init ----

tolvane::Conversation titled(const std::string& id, const std::string& title) {
    // `create` fills in the rest of the record; the id is then overwritten so that answers can be
    // compared with fixed text.
    tolvane::Conversation conversation = tolvane::Conversation::create();
    conversation.id = id;
    conversation.title = title;
    return conversation;
}

const char* const EMPTY_INIT = R"({"folder":null,"home_folder":null,"last_setup":{},"conversations":[],)"
                               R"("active_conversation_id":null,"sessions":[],"active_session_id":null})";

TEST_F(WorkspaceWindows, GetWindowInitOfAWindowWithoutStateOrFolderHasNulls) {
    const OrderedAnswer ghost = call_from(commands, "ghost", "get_window_init");
    ASSERT_TRUE(ghost.ok);
    // Compares the dumped text, so a changed key order or a left-out null fails as well as a wrong
    // value. A window without state gets an ordinary answer, not an error.
    EXPECT_EQ(ghost.value.dump(), EMPTY_INIT);

    tolvane::open_empty_window(*app);
    const OrderedAnswer empty = call_from(commands, "main", "get_window_init");
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(empty.value.dump(), EMPTY_INIT);
}

TEST_F(WorkspaceWindows, GetWindowInitShowsTheActiveSessionsTabsElseTheWindowsOwn) {
    tolvane::ConversationSetup setup;
    setup.provider = "claude";
    // The state is put straight into the map and no window is built, since the command answers
    // from this state.
    app->windows.with([&](auto& map) {
        tolvane::WindowState& w = map["main"];
        w.workspace_folder = "/w";
        w.working_folder = "/w";
        // `add` is also what opens the tab and makes it active: nothing else here sets an active
        // tab, yet "own-1" is expected as the active one further down.
        w.conversations.add(titled("own-1", "Own"));
        // An open tab whose record is missing is left out.
        w.conversations.open.push_back("no-record");
        w.last_setup["claude"] = setup;
        tolvane::Session session;
        session.id = "s1";
        session.name = "First";
        session.worktree_path = "/w-sessions/s1";
        session.conversations.add(titled("in-s1", "In the session"));
        w.sessions = {session};
        w.active_session_id = "s1";
    });
    const OrderedAnswer active = call_from(commands, "main", "get_window_init");
    ASSERT_TRUE(active.ok);
    std::vector<std::string> keys;
    for (const auto& item : active.value.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"folder", "home_folder", "last_setup", "conversations",
                                              "active_conversation_id", "sessions", "active_session_id"}));
    // `folder` follows the active session to its worktree, while `home_folder` stays on the
    // workspace.
    EXPECT_EQ(active.value["folder"], "/w-sessions/s1");
    EXPECT_EQ(active.value["home_folder"], "/w");
    EXPECT_EQ(active.value["last_setup"].dump(), R"({"claude":)" + tolvane::setup_to_json(setup).dump() + "}");
    // One entry means that the session's tabs replace the window's own; a merged list would also
    // hold "own-1".
    ASSERT_EQ(active.value["conversations"].size(), 1u);
    EXPECT_EQ(active.value["conversations"][0]["id"], "in-s1");
    EXPECT_EQ(active.value["active_conversation_id"], "in-s1");
    ASSERT_EQ(active.value["sessions"].size(), 1u);
    EXPECT_EQ(active.value["sessions"][0]["id"], "s1");
    EXPECT_EQ(active.value["sessions"][0]["worktree_path"], "/w-sessions/s1");
    EXPECT_EQ(active.value["active_session_id"], "s1");

    // An active id that names no session: the window's own tabs, and the folder is the home folder.
    app->windows.with([](auto& map) { map["main"].active_session_id = "gone"; });
    const OrderedAnswer stale = call_from(commands, "main", "get_window_init");
    ASSERT_TRUE(stale.ok);
    EXPECT_EQ(stale.value["folder"], "/w");
    EXPECT_EQ(stale.value["home_folder"], "/w");
    // The window has two open tabs, "own-1" and "no-record", and just the one with a record is
    // listed.
    ASSERT_EQ(stale.value["conversations"].size(), 1u);
    EXPECT_EQ(stale.value["conversations"][0]["id"], "own-1");
    EXPECT_EQ(stale.value["conversations"][0]["title"], "Own");
    EXPECT_EQ(stale.value["active_conversation_id"], "own-1");
    // The stale id is passed on as stored and not turned into null.
    EXPECT_EQ(stale.value["active_session_id"], "gone");
}

// ---- create_window ----

TEST_F(WorkspaceWindows, CreateWindowWithoutAFolderAlwaysMakesANewEmptyWindow) {
    std::vector<std::string> labels;
    for (int i = 0; i < 2; ++i) {
        const OrderedAnswer made = call_from(commands, "main", "create_window");
        ASSERT_TRUE(made.ok) << made.value;
        labels.push_back(made.value.get<std::string>());
        EXPECT_TRUE(std::regex_match(labels.back(), NEW_LABEL)) << labels.back();
        EXPECT_TRUE(platform::window_exists(labels.back()));
        EXPECT_FALSE(state_of(labels.back())->workspace_folder);
    }
    EXPECT_NE(labels[0], labels[1]);
    // One save for each new window, unlike `open_empty_window`, which saves none.
    EXPECT_EQ(saves(), 2);
}

TEST_F(WorkspaceWindows, CreateWindowOnAFolderOpenUnderAnotherSpellingAnswersThatWindow) {
    const std::string project = folder("project");
    const fs::path link = folders.path() / "link-to-project";
    // Gives the folder a second spelling that differs as text, so a comparison of plain strings
    // would open a second window on it.
    fs::create_directory_symlink(project, link);

    const OrderedAnswer made = call_from(commands, "main", "create_window", {{"folder", link.string()}});
    ASSERT_TRUE(made.ok) << made.value;
    const std::string label = made.value.get<std::string>();
    EXPECT_TRUE(std::regex_match(label, NEW_LABEL)) << label;
    // The window holds the canonical spelling.
    EXPECT_EQ(state_of(label)->workspace_folder, fs::path(project));
    EXPECT_EQ(saves(), 1);

    // "other" takes the focus and the window is minimized, so the checks in the loop can tell a
    // window brought back from one that was simply left in front.
    ASSERT_TRUE(platform::create_window(testing_support::LoopThread::window_config("other")));
    ASSERT_TRUE(platform::minimize(label));
    for (const std::string& spelling : {link.string(), project, project + "/."}) {
        SCOPED_TRACE(spelling);
        const OrderedAnswer again = call_from(commands, "other", "create_window", {{"folder", spelling}});
        ASSERT_TRUE(again.ok) << again.value;
        EXPECT_EQ(again.value, label);
        EXPECT_EQ(answer_of(platform::is_focused(label)), true);
        // Tests the restore in the first round; nothing minimizes the window again, so later
        // rounds repeat just the change of focus.
        EXPECT_FALSE(platform::window(label)->minimized);
        // Takes the focus away again so that the next spelling has to win it back.
        ASSERT_TRUE(platform::focus("other"));
    }
    EXPECT_EQ(registered().size(), 1u);
    // Still the one save of the first call: answering with an open window leaves the window list
    // as it was.
    EXPECT_EQ(saves(), 1);
}

TEST_F(WorkspaceWindows, CreateWindowRefusesAFolderThatIsNoText) {
    const OrderedAnswer refused = call_from(commands, "main", "create_window", {{"folder", 5}});
    ASSERT_FALSE(refused.ok);
    const std::string text = refused.value.get<std::string>();
    // `rfind` with position 0 matches at the start or not at all, so this is a prefix test. The
    // reason after the colon is left open and printed if the check fails.
    EXPECT_EQ(text.rfind("invalid args `folder` for command `create_window`: ", 0), 0u) << text;
    EXPECT_TRUE(registered().empty());
    EXPECT_EQ(saves(), 0);

    // null is an absent folder.
    const OrderedAnswer absent = call_from(commands, "main", "create_window", {{"folder", nullptr}});
    ASSERT_TRUE(absent.ok) << absent.value;
    EXPECT_TRUE(std::regex_match(absent.value.get<std::string>(), NEW_LABEL));
}

}  // namespace windows_test
}  // namespace
