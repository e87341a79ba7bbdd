// verify_session_integrity through the dispatcher: bad input and lookups that fail before any
// check runs, a missing account, and a run that repairs the calling window's session.
#include "sessions/integrity/commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "lib/app_state.h"
#include "commands/commands.h"
#include "lib/managed.h"
#include "session_integrity/session_repo.h"
#include "persistence/persistence.h"
#include "support/command_call.h"
#include "support/hook_override.h"

namespace {
namespace command_test {

using integrity_fixture::SessionRepo;
using nlohmann::json;

// Each call gets a fresh table, but the windows live in the managed `AppState`, so a second call
// in one test sees what the first one stored.
tolvane::Commands integrity_commands() {
    tolvane::Commands commands;
    sessions::integrity::register_commands(commands);
    return commands;
}

// A window state on the workspace with the repository's session, its branch and name set.
tolvane::WindowState window_with_session(SessionRepo& repo, bool with_folder) {
    tolvane::WindowState window;
    // A window that skips this has no folder, which is what the "No working directory" row needs.
    if (with_folder) window.workspace_folder = repo.workspace().folder();
    tolvane::Session session;
    // The tests derive `sessionId` from the worktree's directory name again, so the two must
    // match.
    session.id = repo.worktree().filename().string();
    session.name = "S";
    session.branch = integrity_fixture::SESSION_BRANCH;
    session.worktree_path = repo.worktree().string();
    window.sessions.push_back(std::move(session));
    return window;
}

void put_window(const std::string& label, tolvane::WindowState window) {
    // Replaces a window already under the label. The lock is released at the end of the statement,
    // so the command called next can take it.
    tolvane::managed::get<tolvane::AppState>().windows.lock()->insert_or_assign(label, std::move(window));
}

// Each row spoils one precondition and leaves the others met, so the error it gets belongs to that
// one.
TEST(VerifySessionIntegrityCommand, FailsBeforeAnyCheckAsTheTableSays) {
    struct FailCase {
        std::string name;
        std::function<void(SessionRepo&)> arrange;
        json args;  // null: {"sessionId": the session's id}
        json error;
    };
    const std::vector<FailCase> cases = {
        {"window not in the map", [](SessionRepo& repo) { put_window("other", window_with_session(repo, true)); },
         nullptr, "Window not found"},
        {"window without a folder",
         [](SessionRepo& repo) { put_window("main", window_with_session(repo, false)); }, nullptr,
         "No working directory"},
        {"a session of another window",
         [](SessionRepo& repo) {
             // The id is in the map, but under another label. "main" has a folder and no sessions,
             // so the lookup gets past the folder and fails on the session.
             put_window("other", window_with_session(repo, true));
             tolvane::WindowState empty;
             empty.workspace_folder = repo.workspace().folder();
             put_window("main", std::move(empty));
         },
         nullptr, "Session not found"},
        {"no current account",
         [](SessionRepo& repo) {
             // Window, folder and session are in order here, which leaves the missing account to
             // stop the run.
             put_window("main", window_with_session(repo, true));
             accounts::set_current(std::nullopt);
         },
         nullptr, "no account has signed in"},
        {"no sessionId", [](SessionRepo& repo) { put_window("main", window_with_session(repo, true)); },
         json::object(), "command verify_session_integrity missing required key sessionId"},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRepo repo;
        repo.commit_file("a.txt", "one\n", "one");
        // A detached HEAD that any run would put back: it stays detached when no check ran.
        repo.git({"checkout", "-q", "--detach"});
        c.arrange(repo);
        // The id is known once the row's repository exists, so the table holds null in its place.
        // An empty object is not null and is sent as it is, which gives the missing-key row.
        const json args = c.args.is_null() ? json{{"sessionId", repo.worktree().filename().string()}} : c.args;

        const auto answer = testing_support::call_command(integrity_commands(), "verify_session_integrity", args);

        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, c.error);
        EXPECT_EQ(repo.head_ref(), "detached");
    }
}

TEST(VerifySessionIntegrityCommand, ASessionIdOfTheWrongKindIsTheDispatchersText) {
    SessionRepo repo;
    put_window("main", window_with_session(repo, true));
    const auto answer = testing_support::call_command(integrity_commands(), "verify_session_integrity",
                                                      json{{"sessionId", 5}});
    EXPECT_FALSE(answer.ok);
    // `get<std::string>` below throws on another JSON type, so the test stops here first.
    ASSERT_TRUE(answer.value.is_string());
    // Searching backwards from position 0 can match just at the start, which makes this a prefix
    // test; the wording after the colon is not pinned.
    EXPECT_EQ(answer.value.get<std::string>().rfind("invalid args `sessionId` for command `verify_session_integrity`: ", 0),
              0u)
        << answer.value;
}

TEST(VerifySessionIntegrityCommand, RunsEveryCheckOnTheCallingWindowsSession) {
    SessionRepo repo;
    repo.commit_file("a.txt", "one\n", "one");
    // HEAD is detached at the branch's own tip, so putting it back leaves no commit behind.
    repo.git({"checkout", "-q", "--detach"});
    put_window("main", window_with_session(repo, true));

    const auto answer = testing_support::call_command(integrity_commands(), "verify_session_integrity",
                                                      json{{"sessionId", repo.worktree().filename().string()}});

    ASSERT_TRUE(answer.ok) << answer.value;
    // Stops before the list is indexed; the entry for HEAD is the second in the run's order.
    ASSERT_EQ(answer.value["checks"].size(), 8u);
    EXPECT_EQ(answer.value["checks"][1],
              (json{{"check", "head_on_branch"}, {"outcome", "healed"},
                    {"detail", "HEAD returned to session/x-abc123"}, {"blocking", false}}));
    EXPECT_EQ(answer.value["healed"], true);
    // The session had no fork point, so the anchor check has none to replace and the report brings
    // none to store.
    EXPECT_EQ(answer.value["fork_point"], nullptr);
    EXPECT_EQ(repo.head_ref(), std::string("refs/heads/") + integrity_fixture::SESSION_BRANCH);
}

TEST(VerifySessionIntegrityCommand, AReAnchoredForkPointGoesBackIntoTheSessionAndTheWindowsAreSaved) {
    SessionRepo repo;
    repo.commit_file("a.txt", "one\n", "one");
    // A fork point on no branch of the session: a commit of an unrelated history.
    repo.git({"checkout", "-q", "--orphan", "unrelated"});
    const std::string off_branch = repo.commit_file("u.txt", "u\n", "unrelated");
    repo.git({"checkout", "-q", integrity_fixture::SESSION_BRANCH});
    auto window = window_with_session(repo, true);
    window.sessions[0].fork_point = off_branch;
    put_window("main", std::move(window));
    int saves = 0;
    // The double counts calls in place of saving. It holds `saves` by reference, so the counter is
    // declared first and outlives it.
    testing_support::HookOverride<void()> counting(persistence::save_windows, [&] { ++saves; });

    const auto answer = testing_support::call_command(integrity_commands(), "verify_session_integrity",
                                                      json{{"sessionId", repo.worktree().filename().string()}});

    ASSERT_TRUE(answer.ok) << answer.value;
    // `main` has not moved since the session forked, so its tip is also the merge base at which
    // the anchor check re-anchors.
    const std::string main_tip = repo.workspace().main_tip();
    EXPECT_EQ(answer.value["fork_point"], main_tip);
    EXPECT_EQ(answer.value["checks"][3]["outcome"], "healed");
    EXPECT_EQ(saves, 1);
    {
        // The braces end this lock before the second call below, which needs the same windows.
        auto windows = tolvane::managed::get<tolvane::AppState>().windows.lock();
        EXPECT_EQ(windows->at("main").sessions.at(0).fork_point, std::optional<std::string>(main_tip));
    }

    // A run that changes nothing the session keeps saves nothing.
    const auto again = testing_support::call_command(integrity_commands(), "verify_session_integrity",
                                                     json{{"sessionId", repo.worktree().filename().string()}});
    ASSERT_TRUE(again.ok) << again.value;
    // The stored fork point is now an ancestor of the tip, so the anchor check is a noop, nothing
    // new is reported and the count of saves stays at 1.
    EXPECT_EQ(again.value["fork_point"], nullptr);
    EXPECT_EQ(saves, 1);
}

}  // namespace command_test
}  // namespace
