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

}  // namespace agent_git_lock_e2e_test
}  // namespace
