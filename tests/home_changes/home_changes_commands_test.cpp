// The three folder-change commands through the dispatcher, on a real private repository with a
// real session worktree: the changes `main` made after the session forked, one file's diff, the
// staleness of a reviewed target, and every failure text.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "accounts/accounts.h"
#include "checkpoint/fixture.h"
#include "checkpoint/line_diff.h"
#include "commands/commands.h"
#include "home_changes/home_changes.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "platform/calls.h"
#include "support/command_call.h"
#include "support/files.h"
#include "tolvane_git/runner.h"

namespace {
namespace home_changes_commands_test {

namespace fs = std::filesystem;
using checkpoint_fixture::Workspace;
using nlohmann::json;
using testing_support::call_command;
using testing_support::write_file;

// Moves `main` past a session's fork in a private repository and checks what the home-changes
// commands answer about it. The commit helper yields the ids that serve as baseline and target,
// and the worktree's folder name serves as the session id. Order matters: the worktree must be
// added and its window opened before a rename or a successful lookup can find the session. Where
// git itself fails, the tests run the same step directly and compare the texts, so git's own
// wording is not written out here.
const std::string SESSION_NAME = "Fix the login";

// Each caller gets its own table, holding just what register_commands puts in it.
tolvane::Commands home_changes_commands() {
    tolvane::Commands commands;
    home_changes::register_commands(commands);
    return commands;
}

// An answer with its keys in the order the command wrote them (the shared helper hands them over
// as a plain JSON value, in byte order).
struct OrderedAnswer {
    // False by default, so the early returns below read as a failed answer.
    bool ok = false;
    nlohmann::ordered_json value;
};

// Turns the responder callback into a blocking call. The promise is shared with the responder, so
// an answer that arrives after the timeout still writes to a live object and not to a dead stack
// frame.
OrderedAnswer call_keeping_order(const tolvane::Commands& commands, const std::string& name, const json& args) {
    auto answer = std::make_shared<std::promise<OrderedAnswer>>();
    auto got = answer->get_future();
    platform::Call call;
    call.name = name;
    call.args = args;
    // The window the call claims to come from. Tests that expect an answer open the session's
    // window under this same label.
    call.window = "main";
    call.origin = platform::APP_ORIGIN;
    // A promise takes one value, so a command that answered twice would make set_value throw.
    call.responder = platform::Responder(
        [answer](bool ok, const platform::Answer& value) { answer->set_value(OrderedAnswer{ok, value}); });
    // False means no command took the call, so no answer would come and waiting would only use up
    // the minute.
    if (!tolvane::dispatch_command(commands, call)) {
        ADD_FAILURE() << "command " << name << " was not handled";
        return {};
    }
    // The limit turns a command that never answers into a test failure instead of a hung run.
    if (got.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
        ADD_FAILURE() << "command " << name << " did not answer in time";
        return {};
    }
    return got.get();
}

// Commits the folder as it is onto `main` (git's own commands on the private repository, with the
// folder as work tree), force-adding `forced` past the managed ignore block; the new id.
std::string commit_folder(const Workspace& ws, const std::string& message, const std::vector<std::string>& forced = {}) {
    const std::string tree = ws.folder().string();
    // With -A deletions are staged too, so a removed or renamed file reaches the commit.
    ws.git_dir({"--work-tree", tree, "add", "-A"});
    // Runs after the general add, which skips ignored files. The -- keeps a path from being read
    // as an option.
    for (const std::string& path : forced) ws.git_dir({"--work-tree", tree, "add", "-f", "--", path});
    // The identity is given on the command line, so the commit does not depend on the machine's
    // git configuration. Git refuses a commit with nothing staged, so callers must change a file
    // first.
    ws.git_dir({"--work-tree", tree, "-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "-q",
                "-m", message});
    return ws.main_tip();
}

// Changes the first session of the window while holding the windows lock. The at() calls require
// that the window is already open with at least one session.
void rename_session(const std::string& window, const std::string& name) {
    auto windows = tolvane::managed::get<tolvane::AppState>().windows.lock();
    windows->at(window).sessions.at(0).name = name;
}

// The id is the last component of the path: /x/fresh-def456 gives fresh-def456.
std::string session_id_of(const fs::path& worktree) { return worktree.filename().string(); }

TEST(HomeChangesCommands, ChangesOnMainAfterTheForkAreListedDiffedAndJudgedStale) {
    Workspace ws;
    write_file(ws.folder() / "notes.txt", "one\ntwo\nthree\n");
    write_file(ws.folder() / "gone.txt", "bye\n");
    write_file(ws.folder() / "old name é.txt", "a paragraph long enough that git sees the same file\nunder a new name\n");
    const std::string base = commit_folder(ws, "Before the session");
    const fs::path worktree = ws.add_session();
    // A turn in the session moves its branch past the fork: the baseline is the merge base, not
    // the session's tip (which the window record holds as its fork point here).
    write_file(worktree / "session.txt", "agent work\n");
    // Now the session's tip is one commit past base. Once `main` gains its own commit the two have
    // diverged, and their merge base is still base.
    ws.commit_all(worktree, "A turn");
    ws.open_window("main", {worktree});
    rename_session("main", SESSION_NAME);

    write_file(ws.folder() / "added.txt", "new\n");
    write_file(ws.folder() / "notes.txt", "one\n2\nthree\n");
    fs::remove(ws.folder() / "gone.txt");
    // The content is untouched, so git can pair the two paths as a rename instead of a deletion
    // and an addition. The non-ASCII names also check that paths come back unquoted.
    fs::rename(ws.folder() / "old name é.txt", ws.folder() / "renamed 文.txt");
    write_file(ws.folder() / "sub" / ".DS_Store", "finder\n");
    const std::string target = commit_folder(ws, "Saved to Home", {"sub/.DS_Store"});
    // git itself reports the junk file: leaving it out is this component's work.
    ASSERT_NE(ws.git_dir({"diff", "--name-status", base, target}).find("sub/.DS_Store"), std::string::npos);

    const auto commands = home_changes_commands();
    const std::string id = session_id_of(worktree);
    const OrderedAnswer changes = call_keeping_order(commands, "session_home_changes", {{"sessionId", id}});
    ASSERT_TRUE(changes.ok) << changes.value.dump();
    // The dump pins key order and file order. session.txt is absent because it exists only on the
    // session's side, sub/.DS_Store is filtered out, and previous_path appears only on the renamed
    // entry.
    EXPECT_EQ(changes.value.dump(),
              R"({"baseline":")" + base + R"(","target":")" + target + R"(","files":[)"
              R"({"path":"added.txt","change_type":"added"},)"
              R"({"path":"gone.txt","change_type":"deleted"},)"
              R"({"path":"notes.txt","change_type":"modified"},)"
              R"({"path":"renamed 文.txt","change_type":"renamed","previous_path":"old name é.txt"}]})");

    auto diff = call_command(commands, "get_home_changes_file_diff",
                             {{"sessionId", id}, {"baseline", base}, {"target", target}, {"filePath", "notes.txt"}});
    ASSERT_TRUE(diff.ok) << diff.value;
    EXPECT_EQ(diff.value, json::parse(R"([{"kind":"context","text":"one","old_line":1,"new_line":1},
                                          {"kind":"remove","text":"two","old_line":2,"new_line":null},
                                          {"kind":"add","text":"2","old_line":null,"new_line":2},
                                          {"kind":"context","text":"three","old_line":3,"new_line":3}])"));

    // Uses EXPECT because a fatal gtest assertion cannot be used in a function that returns a
    // value. If the command fails, the error text comes back and cannot equal a boolean.
    const auto stale = [&](const std::string& reviewed) {
        auto answer = call_command(commands, "home_changes_stale", {{"sessionId", id}, {"target", reviewed}});
        EXPECT_TRUE(answer.ok) << answer.value;
        return answer.value;
    };
    EXPECT_EQ(stale(target), json(false));
    // The reviewed id is compared as it stands: a trailing newline is not trimmed, so it no longer
    // matches the tip.
    EXPECT_EQ(stale(target + "\n"), json(true));
    write_file(ws.folder() / "added.txt", "newer\n");
    const std::string later = commit_folder(ws, "Saved to Home again");
    // `main` has moved from target to later, so the id that was current a moment ago is now stale
    // and the new tip is not.
    EXPECT_EQ(stale(target), json(true));
    EXPECT_EQ(stale(later), json(false));

    // A session forked from the folder's current state has nothing to take in.
    const fs::path fresh = ws.add_session("fresh-def456");
    // Lists both worktrees, since a session is looked up among those of the calling window.
    ws.open_window("main", {worktree, fresh});
    auto none = call_command(commands, "session_home_changes", {{"sessionId", session_id_of(fresh)}});
    ASSERT_TRUE(none.ok) << none.value;
    // The fork point is still the tip of `main`, so baseline and target are the same commit and
    // files is an empty array, not a missing key.
    EXPECT_EQ(none.value, (json{{"baseline", later}, {"target", later}, {"files", json::array()}}));
}

TEST(HomeChangesCommands, EachCommandAnswersTheLookupFailuresExactly) {
    struct LookupCase {
        std::string name;
        std::string expected;
        std::function<std::string(Workspace&)> arrange;  // answers the session id to ask for
    };
    // Each case disturbs one thing the lookup needs, so the expected text names that step alone.
    // All three commands must give the same text.
    const std::vector<LookupCase> cases = {
        {"no window state", "Window not found",
         [](Workspace& ws) {
             const fs::path worktree = ws.add_session();
             // The session is open, but only under another label, so the calling window has no
             // state at all.
             ws.open_window("other", {worktree});
             return session_id_of(worktree);
         }},
        {"a window without a folder", "No working directory",
         [](Workspace& ws) {
             const fs::path worktree = ws.add_session();
             ws.open_window("main", {worktree});
             // The lock is a temporary released at the end of this statement, before any command
             // runs.
             tolvane::managed::get<tolvane::AppState>().windows.lock()->at("main").workspace_folder.reset();
             return session_id_of(worktree);
         }},
        {"a session of another window", "Session not found",
         [](Workspace& ws) {
             const fs::path mine = ws.add_session("mine-aaa111");
             const fs::path theirs = ws.add_session("theirs-bbb222");
             ws.open_window("main", {mine});
             // The session exists in the other window, which shows that the search does not go
             // beyond the calling one.
             ws.open_window("other", {theirs});
             return session_id_of(theirs);
         }},
        {"no signed-in account", "no account has signed in",
         [](Workspace& ws) {
             const fs::path worktree = ws.add_session();
             ws.open_window("main", {worktree});
             // Signs out after the window is set up, so window, folder and session can all be
             // found and only the account is lacking.
             EXPECT_TRUE(accounts::set_current(std::nullopt));
             return session_id_of(worktree);
         }},
    };
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new workspace per case, since the arrangements alter window state and the current
        // account.
        Workspace ws;
        const std::string id = c.arrange(ws);
        // A real commit id serves as baseline and target, so the arguments name valid revisions
        // and the failure must come from the lookup.
        const std::string main = ws.main_tip();
        const auto commands = home_changes_commands();
        const std::vector<std::pair<std::string, json>> calls = {
            {"session_home_changes", {{"sessionId", id}}},
            {"get_home_changes_file_diff", {{"sessionId", id}, {"baseline", main}, {"target", main}, {"filePath", "a"}}},
            {"home_changes_stale", {{"sessionId", id}, {"target", main}}},
        };
        for (const auto& [command, args] : calls) {
            auto answer = call_command(commands, command, args);
            EXPECT_FALSE(answer.ok) << command;
            EXPECT_EQ(answer.value, c.expected) << command;
        }
    }
}

TEST(HomeChangesCommands, GitFailuresNameTheStepAndCarryTheRunnersText) {
    Workspace ws;
    const fs::path worktree = ws.add_session();
    ws.open_window("main", {worktree});
    rename_session("main", SESSION_NAME);
    const std::string id = session_id_of(worktree);
    // Saved before the ref is deleted: it is still needed as an argument and to put the ref back.
    const std::string old_main = ws.main_tip();
    // Only the name goes; the commits stay. Any step that has to resolve refs/heads/main now
    // fails, while old_main remains a valid id.
    ws.git_dir({"update-ref", "-d", "refs/heads/main"});
    const auto commands = home_changes_commands();
    const tolvane_git::ProjectGit git{ws.gitdir(), ws.folder()};

    auto stale = call_command(commands, "home_changes_stale", {{"sessionId", id}, {"target", old_main}});
    EXPECT_FALSE(stale.ok);
    const std::string unread = "Couldn't read the folder's current state: ";
    // Running the same step directly supplies git's own words for the expected text. The
    // starts_with check below pins the part the runner adds in front.
    const auto rev_parse = git.run({"rev-parse", "refs/heads/main"});
    ASSERT_FALSE(rev_parse.ok());
    EXPECT_TRUE(rev_parse.error().starts_with("git rev-parse refs/heads/main failed: ")) << rev_parse.error();
    EXPECT_EQ(stale.value, unread + rev_parse.error());

    // The baseline step comes first, so the merge base's failure is the one reported.
    auto changes = call_command(commands, "session_home_changes", {{"sessionId", id}});
    EXPECT_FALSE(changes.ok);
    // The session's display name is part of the message, which is why it was set to a known value
    // above.
    const std::string disagreed = "Couldn't find where '" + SESSION_NAME + "' and the folder last agreed: ";
    // HEAD must be the session's, so this runs in its worktree and not in the folder.
    const auto merge_base = git.run_in_worktree(worktree, {"merge-base", "HEAD", "refs/heads/main"});
    ASSERT_FALSE(merge_base.ok());
    EXPECT_TRUE(merge_base.error().starts_with("git merge-base HEAD refs/heads/main failed: ")) << merge_base.error();
    EXPECT_EQ(changes.value, disagreed + merge_base.error());

    // The file diff's failure is the checkpoint component's text, unchanged.
    auto diff = call_command(commands, "get_home_changes_file_diff",
                             {{"sessionId", id}, {"baseline", old_main}, {"target", "refs/heads/main"}, {"filePath", "a"}});
    EXPECT_FALSE(diff.ok);
    // The target is a ref that no longer resolves. Calling the component directly gives the text
    // the command must pass on with no prefix of its own.
    const auto direct = checkpoint::get_revs_file_diff(ws.gitdir(), ws.folder().string(), old_main, "refs/heads/main", "a");
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(diff.value, direct.error());

    // Arguments are checked before anything runs.
    auto missing = call_command(commands, "session_home_changes", json::object());
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "command session_home_changes missing required key sessionId");

    // Points `main` back at the saved commit before the workspace is torn down. A failed ASSERT
    // above returns early and skips this.
    ws.git_dir({"update-ref", "refs/heads/main", old_main});
}

}  // namespace home_changes_commands_test
}  // namespace
