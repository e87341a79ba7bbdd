// The agent's own `git commit -a` in its session, held in its pre-commit hook (git keeps the
// commit's index in `index.lock`, closed, all that time), through the built program: the app
// started again meanwhile (its first look at the repository in a new run) and a turn's checkpoint
// later, with the lock dated back past a minute, both leave that lock alone and say who holds it;
// the agent's commit then ends with the tree it was asked for, and the next checkpoint is taken.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/app_process.h"
#include "support/cli_call.h"
#include "support/files.h"
#include "support/git_in_hook.h"
#include "support/temp_home.h"
#include "support/tree_snapshot.h"

namespace {
namespace agent_git_lock_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::AppProcess;
using testing_support::call_ok;
using testing_support::CliResult;
using testing_support::git_ok;
using testing_support::window_label;
using testing_support::write_file;

TEST(AgentGitLockE2e, TheLockOfTheAgentsCommitInItsHookIsLeftAloneAndNamed) {
    testing_support::TempHome home;
    testing_support::record_current_account(home, "u1");
    const fs::path folder = home.root() / "project";
    write_file(folder / "a.txt", "one\n");
    write_file(folder / "b.txt", "two\n");
    write_file(folder / "src" / "c.txt", "three\n");
    auto app = std::make_unique<AppProcess>(home, std::map<std::string, std::string>{}, 60s);
    std::string window = testing_support::open_project(*app, folder);
    ASSERT_FALSE(window.empty());
    const ordered_json session = call_ok(*app, window, "create_session", {{"name", "Alpha"}}, 300s);
    const fs::path worktree = session.value("worktree_path", "");
    ASSERT_TRUE(fs::is_directory(worktree)) << session.dump();
    const fs::path gitdir = worktree.parent_path().parent_path() / "git";
    const fs::path lock = gitdir / "worktrees" / worktree.filename() / "index.lock";

    // The agent edits a file and commits everything with git, whose hook takes its time.
    write_file(worktree / "a.txt", "edited by the agent\n");
    testing_support::GitInHook agent({.cwd = worktree});
    ASSERT_TRUE(agent.in_hook());
    ASSERT_TRUE(fs::exists(lock));
    const std::string held = "index.lock is held by git (pid " + std::to_string(agent.pid()) + ")";

    // The app quits and starts again: a new run, whose first look meets the lock.
    app->terminate();
    app = std::make_unique<AppProcess>(home, std::map<std::string, std::string>{}, 60s);
    window = window_label(*app, "project — ");
    const json checkpoint_args = {{"path", worktree.string()}, {"modifiedFiles", json::array()}, {"message", "Changes"}};
    CliResult turn = app->run_cli({"call", "--window", window, "create_checkpoint", checkpoint_args.dump()}, 120s);
    EXPECT_NE(turn.code, 0) << turn.out;
    EXPECT_NE((turn.out + turn.err).find(held), std::string::npos) << turn.out << turn.err;
    EXPECT_TRUE(fs::exists(lock));

    // A minute and more into the hook, the sweep after the failed write leaves it too.
    const timespec two_minutes_ago{::time(nullptr) - 120, 0};
    const timespec times[2] = {two_minutes_ago, two_minutes_ago};
    ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), times, 0), 0);
    turn = app->run_cli({"call", "--window", window, "create_checkpoint", checkpoint_args.dump()}, 120s);
    EXPECT_NE(turn.code, 0) << turn.out;
    EXPECT_NE((turn.out + turn.err).find(held), std::string::npos) << turn.out << turn.err;
    const CliResult status = app->run_cli(
        {"call", "--window", window, "session_change_status", json{{"path", worktree.string()}}.dump()}, 120s);
    if (status.code != 0) {
        EXPECT_NE((status.out + status.err).find(held), std::string::npos) << status.out << status.err;
    }
    EXPECT_TRUE(fs::exists(lock));

    // The agent's commit ends whole, and the next turn's checkpoint is taken on top of it.
    const auto ended = agent.release();
    EXPECT_EQ(ended.code, 0) << ended.output;
    EXPECT_EQ(git_ok(worktree, {"log", "-1", "--format=%s"}), "agent: edit a");
    EXPECT_EQ(git_ok(worktree, {"ls-tree", "-r", "--name-only", "HEAD"}), "a.txt\nb.txt\nsrc/c.txt");
    EXPECT_EQ(git_ok(worktree, {"show", "HEAD:a.txt"}), "edited by the agent");
    write_file(worktree / "b.txt", "two, then the agent's\n");
    const ordered_json taken = call_ok(*app, window, "create_checkpoint",
                                       {{"path", worktree.string()}, {"modifiedFiles", json::array()}, {"message", "Changes"}});
    EXPECT_EQ(taken["checkpoint"].value("message", ""), "Changes") << taken.dump();
    EXPECT_EQ(git_ok(worktree, {"show", "HEAD~1:a.txt"}), "edited by the agent");
}

// The agent's git splits the session's index, then its `git commit -a` holds the lock in its hook:
// a discard and a restore through the built program each refuse naming the lock and that git, the
// agent's edit left where it stands; once the commit is done, the discard goes through.
TEST(AgentGitLockE2e, ASplitIndexTheAgentsCommitHoldsStopsTheDiscardAndTheRestoreNamingIt) {
    testing_support::TempHome home;
    testing_support::record_current_account(home, "u1");
    const fs::path folder = home.root() / "project";
    write_file(folder / "a.txt", "one\n");
    write_file(folder / "b.txt", "two\n");
    AppProcess app(home, std::map<std::string, std::string>{}, 60s);
    const std::string window = testing_support::open_project(app, folder);
    ASSERT_FALSE(window.empty());
    const ordered_json session = call_ok(app, window, "create_session", {{"name", "Alpha"}}, 300s);
    const fs::path worktree = session.value("worktree_path", "");
    ASSERT_TRUE(fs::is_directory(worktree)) << session.dump();
    const fs::path gitdir = worktree.parent_path().parent_path() / "git";
    const fs::path lock = gitdir / "worktrees" / worktree.filename() / "index.lock";

    write_file(worktree / "a.txt", "the turn's\n");
    const ordered_json turn = call_ok(app, window, "create_checkpoint",
                                      {{"path", worktree.string()}, {"modifiedFiles", json::array()}, {"message", "Changes"}});
    const std::string turn_id = turn["checkpoint"].value("id", "");
    ASSERT_FALSE(turn_id.empty()) << turn.dump();

    write_file(worktree / "b.txt", "two, staged split\n");
    git_ok(worktree, {"-c", "core.splitIndex=true", "add", "-A"});
    write_file(worktree / "a.txt", "the agent's\n");
    {
        testing_support::GitInHook agent({.cwd = worktree, .options = {"-c", "core.splitIndex=true"}});
        ASSERT_TRUE(agent.in_hook());
        ASSERT_TRUE(fs::exists(lock));
        const std::string held = lock.string() + " is held by git (pid " + std::to_string(agent.pid()) +
                                 "), which is still running: Tolvane left it in place, try again once it has finished. "
                                 "Nothing was changed.";
        const struct {
            const char* command;
            json args;
            const char* head;
        } calls[] = {
            {"discard_file", {{"path", worktree.string()}, {"checkpointId", turn_id}, {"filePath", "a.txt"}},
             "Couldn't discard a.txt: Tolvane couldn't save the current state first: The index of "},
            {"restore_checkpoint", {{"path", worktree.string()}, {"checkpointId", turn_id}},
             "Couldn't restore: Tolvane couldn't save the current state first: The index of "},
        };
        for (const auto& c : calls) {
            SCOPED_TRACE(c.command);
            const CliResult refused = app.run_cli({"call", "--window", window, c.command, c.args.dump()}, 120s);
            EXPECT_NE(refused.code, 0) << refused.out;
            const std::string said = refused.out + refused.err;
            EXPECT_NE(said.find(c.head + worktree.string() + " is being written by another git: " + held),
                      std::string::npos)
                << said;
            EXPECT_EQ(said.find("unsupported mandatory extension"), std::string::npos) << said;
            EXPECT_TRUE(fs::exists(lock));
            EXPECT_EQ(testing_support::read_file(worktree / "a.txt"), "the agent's\n");
        }
        const auto ended = agent.release();
        EXPECT_EQ(ended.code, 0) << ended.output;
    }
    EXPECT_EQ(git_ok(worktree, {"show", "HEAD:a.txt"}), "the agent's");
    const ordered_json discarded = call_ok(app, window, "discard_file",
                                           {{"path", worktree.string()}, {"checkpointId", turn_id}, {"filePath", "a.txt"}});
    EXPECT_EQ(discarded.value("message", ""), "Reverted a.txt") << discarded.dump();
    EXPECT_EQ(testing_support::read_file(worktree / "a.txt"), "one\n");
    EXPECT_EQ(git_ok(worktree, {"show", "HEAD:b.txt"}), "two, staged split");
}

}  // namespace agent_git_lock_e2e_test
}  // namespace
