// The two pull commands through the real dispatcher, on real repositories: the PullResult of a
// clean Pull, a text conflict and a folder that moved past the reviewed revision; the lookups'
// failures; and apply_conflict_resolution with the pair form of a resolution and with a list that
// does not decode.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "lib/window_state.h"
#include "session_integrity/session_repo.h"
#include "sessions/register.h"
#include "support/command_call.h"
#include "support/files.h"

namespace {
namespace pull_commands_test {

namespace fs = std::filesystem;
using integrity_fixture::SessionRepo;
using nlohmann::json;
using testing_support::call_command;
using testing_support::read_file;
using testing_support::write_file;

// The id the commands are called with has to equal the one stored in the window's session, or the
// lookup answers "Session not found".
constexpr const char* SESSION_ID = "session-pull";

// Gives each test a fresh repository and command table, and a window "main" whose one session
// points at the repository's worktree. The window lives in the process-wide `AppState`, which
// outlasts a single test.
class PullCommandsTest : public ::testing::Test {
protected:
    SessionRepo repo;
    tolvane::Commands commands;

    void SetUp() override {
        sessions::detail::register_pull_commands(commands);
        tolvane::WindowState window;
        window.workspace_folder = repo.workspace().folder();
        window.working_folder = repo.workspace().folder();
        tolvane::Session session;
        session.id = SESSION_ID;
        session.name = "S";
        session.branch = integrity_fixture::SESSION_BRANCH;
        session.worktree_path = repo.worktree().string();
        window.sessions.push_back(std::move(session));
        // `insert_or_assign` replaces a window "main" left by an earlier test in the same process,
        // where a plain insert would keep the old one with its old repository paths.
        tolvane::managed::get<tolvane::AppState>().windows.lock()->insert_or_assign("main", std::move(window));
    }

    // Stages just the given path and commits it in the folder, then returns the new tip of `main`.
    // The tests use that id as the reviewed revision or as the expected target.
    std::string commit_to_main(const std::string& path, const std::string& content) {
        const auto& ws = repo.workspace();
        write_file(ws.folder() / path, content);
        const std::string gitdir = ws.gitdir().string(), folder = ws.folder().string();
        checkpoint_fixture::must_git({"--git-dir", gitdir, "--work-tree", folder, "add", "--", path});
        checkpoint_fixture::must_git({"--git-dir", gitdir, "--work-tree", folder, "commit", "-q", "-m", "Sync"});
        return ws.main_tip();
    }
    std::string head() const { return repo.git({"rev-parse", "HEAD"}); }
};

TEST_F(PullCommandsTest, PullResultsOfACleanPullAFolderThatMovedAndATextConflict) {
    // The second commit moves `main` on, so `reviewed` is now one commit behind the folder and
    // `target` is its current tip.
    const std::string reviewed = commit_to_main("a.txt", "base\n");
    const std::string target = commit_to_main("b.txt", "b\n");

    // Moved past the reviewed revision: nothing happens.
    const std::string untouched = head();
    auto moved = call_command(commands, "pull_main_into_session", {{"sessionId", SESSION_ID}, {"reviewedTarget", reviewed}});
    ASSERT_TRUE(moved.ok) << moved.value;
    // The JSON library keeps object keys sorted, so the dumped text is stable and can be compared
    // whole.
    EXPECT_EQ(moved.value.dump(), R"({"conflict":null,"home_moved":true})");
    EXPECT_EQ(head(), untouched);

    // The reviewed revision is the folder's: merged.
    auto clean = call_command(commands, "pull_main_into_session", {{"sessionId", SESSION_ID}, {"reviewedTarget", target}});
    ASSERT_TRUE(clean.ok) << clean.value;
    EXPECT_EQ(clean.value.dump(), R"({"conflict":null,"home_moved":false})");
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "Updated from Published Workspace");
    EXPECT_EQ(read_file(repo.worktree() / "b.txt"), "b\n");

    // A text conflict: the list, the session on the "ours" side, HEAD back at its pre-merge head.
    const std::string ours = repo.commit_file("a.txt", "session\n", "session edit");
    const std::string conflicted_target = commit_to_main("a.txt", "folder\n");
    // With a null reviewed revision the Pull isn't held back, although `main` has just moved.
    auto conflict = call_command(commands, "pull_main_into_session", {{"sessionId", SESSION_ID}, {"reviewedTarget", nullptr}});
    ASSERT_TRUE(conflict.ok) << conflict.value;
    ASSERT_EQ(conflict.value["conflict"].size(), 1u) << conflict.value;
    const json& file = conflict.value["conflict"][0];
    EXPECT_EQ(file["path"], "a.txt");
    EXPECT_EQ(file["session_side"], "ours");
    // The answer names the revision that was merged. The resolution call below sends it back, so
    // the user's text is applied to the merge it was written for.
    EXPECT_EQ(file["target"], conflicted_target);
    EXPECT_NE(file["conflicted"].get<std::string>().find("<<<<<<<"), std::string::npos);
    EXPECT_EQ(conflict.value["home_moved"], false);
    EXPECT_EQ(head(), ours);

    // The user's text comes back through the resolution command, in the pair form.
    auto resolved = call_command(commands, "apply_conflict_resolution",
                                 {{"sessionId", SESSION_ID},
                                  {"target", conflicted_target},
                                  {"resolutions", json::array({json::array({"a.txt", "both\n"})})}});
    ASSERT_TRUE(resolved.ok) << resolved.value;
    EXPECT_TRUE(resolved.value.is_null());
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "Updated from Published Workspace");
    // `HEAD^2` is the second parent, so this proves that the resolution was committed as a merge
    // with the folder's revision and not as an ordinary edit.
    EXPECT_EQ(repo.git({"rev-parse", "HEAD^2"}), conflicted_target);
    EXPECT_EQ(read_file(repo.worktree() / "a.txt"), "both\n");
    repo.workspace().expect_fsck_clean();
}

TEST_F(PullCommandsTest, LookupsAndArgumentsFailWithTheirTexts) {
    struct Case {
        const char* command;
        json args;
        std::string error;
    };
    // The third case uses a valid session, so its error can come only from the list: the pair
    // ["a"] has one element where two are needed.
    const std::vector<Case> cases{
        {"pull_main_into_session", {{"sessionId", "nope"}}, "Session not found"},
        {"apply_conflict_resolution", {{"sessionId", "nope"}, {"resolutions", json::array()}}, "Session not found"},
        {"apply_conflict_resolution",
         {{"sessionId", SESSION_ID}, {"resolutions", json::array({json::array({"a"})})}},
         "invalid args `resolutions` for command `apply_conflict_resolution`: invalid length 1, expected struct "
         "ConflictResolution with 2 elements"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + (" " + c.args.dump()));
        auto answer = call_command(commands, c.command, c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, c.error);
    }

    // The session id in the next call is unknown too, yet the answer is about the folder, so the
    // folder is checked before the session. The temporary lock is released at the end of this
    // statement, before the command runs.
    tolvane::managed::get<tolvane::AppState>().windows.lock()->at("main").workspace_folder.reset();
    auto no_folder = call_command(commands, "pull_main_into_session", {{"sessionId", "nope"}});
    EXPECT_EQ(no_folder.value, "No working directory");
    // Has to come last, since the step above needs the window to be there: `at` throws for a
    // missing key.
    tolvane::managed::get<tolvane::AppState>().windows.lock()->erase("main");
    auto no_window = call_command(commands, "pull_main_into_session", {{"sessionId", SESSION_ID}});
    EXPECT_EQ(no_window.value, "Window not found");
}

}  // namespace pull_commands_test
}  // namespace
