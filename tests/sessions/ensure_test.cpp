// Ensuring a window works in a session, through the real dispatcher on a real repository: a blank
// tab dropped for a first session, tabs with content moved into a new session and named from
// them, a window that already has sessions, failed creations (a first one is only reported, a
// move puts the tabs back), and the answer's keys.
#include "sessions/ensure.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "checkpoint/fixture.h"
#include "commands/commands.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "persistence/persistence.h"
#include "sessions/register.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/log_capture.h"

namespace {
namespace ensure_test {

using nlohmann::json;
using testing_support::call_command;

// The key shared by ws.open_window and with_main's lookup; if the two differed, the helpers would
// look for a window that was never opened.
constexpr const char* WINDOW = "main";

// The default title matters: with "New chat" and no provider session a record counts as blank,
// while another title, such as "Plan", is enough to make it content.
tolvane::Conversation chat(const std::string& id, const std::string& title = "New chat") {
    tolvane::Conversation c;
    c.id = id;
    c.title = title;
    return c;
}

// Nothing here checks that the ids in `open` or `active` name a record, which lets a row below
// pass the active id "zz" that matches none.
tolvane::Conversations tabs(std::vector<tolvane::Conversation> records, std::vector<std::string> open,
                            std::optional<std::string> active) {
    tolvane::Conversations c;
    c.conversations = std::move(records);
    c.open = std::move(open);
    c.active_id = std::move(active);
    return c;
}

// The active tab decides the name whenever it exists, even untouched: with "Plan" beside an active
// "New chat" the answer is "Untitled", not "Plan". The search for the first titled tab starts only
// when the active id is unset or names no record.
TEST(EnsureSessionRules, NameAndContentFollowTheTable) {
    struct Row {
        std::string what;
        tolvane::Conversations tabs;
        std::string name;
    };
    const std::vector<Row> rows = {
        {"the active tab's title", tabs({chat("a", "Plan"), chat("b", "Fix")}, {"a", "b"}, "b"), "Fix"},
        {"an untouched active tab", tabs({chat("a", "Plan"), chat("b")}, {"a", "b"}, "b"), "Untitled"},
        {"no active tab: the first titled", tabs({chat("a"), chat("b", "Fix")}, {"a", "b"}, std::nullopt), "Fix"},
        {"an active id naming nothing", tabs({chat("a"), chat("b", "Fix")}, {"a", "b"}, "zz"), "Fix"},
        {"nothing titled", tabs({chat("a")}, {"a"}, std::nullopt), "Untitled"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(sessions::migrated_session_name(row.tabs), row.name);
    }
    // The title stays "New chat" throughout, so the change from false to true comes from the
    // provider session alone; the last line shows that a changed title alone is enough too.
    tolvane::Conversation bound = chat("c");
    EXPECT_FALSE(sessions::holds_content(bound));
    bound.provider_sessions["claude"] = "harness-1";
    EXPECT_TRUE(sessions::holds_content(bound));
    EXPECT_TRUE(sessions::holds_content(chat("d", "Renamed")));
}

// Compares dumped text rather than json values because key order is part of what is tested:
// migrated_home_tabs comes first, which sorted keys would not give.
TEST(EnsureSessionRules, AnswerKeysInOrder) {
    sessions::EnsureSessionResult result;
    EXPECT_EQ(sessions::to_json(result).dump(), R"({"migrated_home_tabs":false,"active_session_id":null,"first_session":null})");
    result.migrated_home_tabs = true;
    result.active_session_id = "session-1";
    // Sets the optional while its error stays empty: this prints {"error":null}, a first session
    // made without trouble, whereas the unset optional above prints plain null, no first session
    // attempted.
    result.first_session.emplace(std::nullopt);
    EXPECT_EQ(sessions::to_json(result).dump(),
              R"({"migrated_home_tabs":true,"active_session_id":"session-1","first_session":{"error":null}})");
    result.first_session.emplace("workspace_prepare_failed");
    EXPECT_EQ(sessions::to_json(result)["first_session"].dump(), R"({"error":"workspace_prepare_failed"})");
}

// Each test gets its own workspace, command table and save counter, but the window state and the
// current account are reached through process-wide calls, so a test that clears the account sets
// it again.
class EnsureSession : public ::testing::Test {
protected:
    void SetUp() override {
        sessions::detail::register_lifecycle_commands(commands);
        testing_support::write_file(ws.folder() / "a.txt", "one\n");
        ws.open_window(WINDOW);
    }
    tolvane::AppState& app() { return tolvane::managed::get<tolvane::AppState>(); }
    // Holds the windows lock for as long as `f` runs, so commands are called outside it. The
    // window must still exist. An ASSERT_ inside `f` ends only `f`, not the test, and needs `f` to
    // return void.
    template <class F>
    auto with_main(F f) {
        auto windows = app().windows.lock();
        return f(windows->at(WINDOW));
    }
    // Writes the home tabs straight into the state, replacing what was there and calling no save
    // itself, so the save counts come from what runs besides the seeding.
    void seed_tabs(tolvane::Conversations conversations) {
        with_main([&](tolvane::WindowState& w) { w.conversations = std::move(conversations); });
    }

    checkpoint_fixture::Workspace ws;
    tolvane::Commands commands;
    std::atomic<int> saves{0};
    // Declared after `saves`, so it is built after the counter its lambda increments and destroyed
    // before it.
    testing_support::HookOverride<void()> count_saves{persistence::save_windows, [this] { ++saves; }};
};

TEST_F(EnsureSession, AnUntouchedNewChatGivesWayToAFirstSession) {
    seed_tabs(tabs({chat("blank")}, {"blank"}, "blank"));
    const auto answer = call_command(commands, "ensure_session_active");
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value.at("migrated_home_tabs"), false);
    EXPECT_EQ(answer.value.at("first_session"), json({{"error", nullptr}}));
    with_main([&](tolvane::WindowState& w) {
        ASSERT_EQ(w.sessions.size(), 1u);
        EXPECT_EQ(answer.value.at("active_session_id"), w.sessions[0].id);
        EXPECT_EQ(w.active_session_id, w.sessions[0].id);
        EXPECT_EQ(w.sessions[0].name, "Session one");
        ASSERT_EQ(w.sessions[0].conversations.conversations.size(), 1u);
        // The session starts with a conversation of its own; the blank home tab is dropped, not
        // carried over.
        EXPECT_NE(w.sessions[0].conversations.conversations[0].id, "blank");
        EXPECT_TRUE(w.conversations.conversations.empty());
        EXPECT_TRUE(w.conversations.open.empty());
    });
    EXPECT_EQ(saves.load(), 2);  // the creation's save and the command's own
}

// One tab with content is enough to move them all, the blank one included and in the same order.
// The active tab is the blank one, so the session is called "Untitled" although "Plan the release"
// stands beside it.
TEST_F(EnsureSession, TabsWithContentMoveIntoANewSessionNamedFromTheActiveTab) {
    seed_tabs(tabs({chat("plan", "Plan the release"), chat("blank")}, {"plan", "blank"}, "blank"));
    const auto answer = call_command(commands, "ensure_session_active");
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value.at("migrated_home_tabs"), true);
    // A move is told by migrated_home_tabs alone; first_session stays null even though this is the
    // window's first session.
    EXPECT_EQ(answer.value.at("first_session"), nullptr);
    with_main([&](tolvane::WindowState& w) {
        ASSERT_EQ(w.sessions.size(), 1u);
        EXPECT_EQ(w.sessions[0].name, "Untitled");
        EXPECT_EQ(w.sessions[0].conversations.open, (std::vector<std::string>{"plan", "blank"}));
        EXPECT_EQ(answer.value.at("active_session_id"), w.sessions[0].id);
        EXPECT_TRUE(w.conversations.conversations.empty());
        EXPECT_EQ(w.auto_named_sessions, 0u);
    });
}

TEST_F(EnsureSession, AWindowWithSessionsKeepsItsActiveOneAndDropsBlankTabs) {
    const auto worktree = ws.add_session("kept-abc123");
    // Opens the window again under the same label, now with the worktree as its session; that
    // session's id is the worktree's folder name, as the answer below shows.
    ws.open_window(WINDOW, {worktree});
    seed_tabs(tabs({chat("blank")}, {"blank"}, "blank"));
    const auto answer = call_command(commands, "ensure_session_active");
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value.at("migrated_home_tabs"), false);
    EXPECT_EQ(answer.value.at("first_session"), nullptr);
    EXPECT_EQ(answer.value.at("active_session_id"), worktree.filename().string());
    with_main([&](tolvane::WindowState& w) {
        EXPECT_EQ(w.sessions.size(), 1u);
        EXPECT_TRUE(w.conversations.conversations.empty());
    });
}

TEST_F(EnsureSession, AFailedFirstSessionIsReportedNotFailed) {
    seed_tabs(tabs({chat("blank")}, {"blank"}, "blank"));
    testing_support::LogCapture logs;
    accounts::set_current(std::nullopt);  // no account: no `sessions` folder can be made
    const auto answer = call_command(commands, "ensure_session_active");
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    ASSERT_TRUE(answer.value.at("first_session").at("error").is_string());
    // The error is taken from the answer and looked for in the log, so the two must agree while
    // its wording stays free.
    const std::string error = answer.value.at("first_session").at("error");
    EXPECT_EQ(answer.value.at("active_session_id"), nullptr);
    EXPECT_TRUE(logs.contains("[ensure_session_active] first session not created: " + error));
    with_main([](tolvane::WindowState& w) {
        EXPECT_TRUE(w.sessions.empty());
        // The window is not left without a tab: one "New chat" is open after the failure.
        ASSERT_EQ(w.conversations.open_conversations().size(), 1u);
        EXPECT_EQ(w.conversations.open_conversations()[0]->title, "New chat");
    });
    accounts::set_current(std::string("tester"));
}

TEST_F(EnsureSession, AFailedMovePutsTheTabsBack) {
    // Kept as a copy, since seed_tabs takes its argument by value, to compare the restored tabs
    // against.
    const auto before = tabs({chat("plan", "Plan"), chat("other", "Other")}, {"plan", "other"}, "other");
    seed_tabs(before);
    accounts::set_current(std::nullopt);
    const auto answer = call_command(commands, "ensure_session_active");
    // Set again before the first assertion, so that a failing ASSERT_ can't leave later tests
    // without an account.
    accounts::set_current(std::string("tester"));
    ASSERT_FALSE(answer.ok);
    const std::string error = answer.value;
    // rfind with position 0 tests for a prefix only; the rest of the message is left open.
    EXPECT_EQ(error.rfind("[rs:sessions::ensure_session_active] ", 0), 0u) << error;
    with_main([&](tolvane::WindowState& w) {
        EXPECT_TRUE(w.sessions.empty());
        EXPECT_EQ(w.conversations.open, before.open);
        EXPECT_EQ(w.conversations.active_id, before.active_id);
        ASSERT_EQ(w.conversations.conversations.size(), 2u);
        EXPECT_EQ(w.conversations.conversations[0].title, "Plan");
    });
}

// Two early ways out that differ: a window with no folder is a success with nothing to report and
// no save, while a missing window is an error.
TEST_F(EnsureSession, AWindowWithoutFolderOrStateIsAnsweredAtOnce) {
    with_main([](tolvane::WindowState& w) { w.workspace_folder.reset(); });
    auto answer = call_command(commands, "ensure_session_active");
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, json({{"migrated_home_tabs", false}, {"active_session_id", nullptr}, {"first_session", nullptr}}));
    EXPECT_EQ(saves.load(), 0);
    // From here on with_main can't be used, because the window it looks up is gone.
    app().windows.lock()->clear();
    answer = call_command(commands, "ensure_session_active");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "[rs:sessions::ensure_session_active_inner] Window not found");
}

}  // namespace ensure_test
}  // namespace
