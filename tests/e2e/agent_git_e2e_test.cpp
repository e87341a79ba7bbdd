// A session's checkpoint through the built program (`tolvane call create_checkpoint`) after the
// agent's own git worked in the session: HEAD put on `main` with plain `git checkout main` while
// another session's Save stands stopped once its write was whole (the checkpoint is refused, and
// `main` gets nothing of the session; the folder's next snapshot finishes that Save), and an index
// written split (`core.splitIndex=true`), which the checkpoint reads once the app's git made it
// whole, and a Save and a turn stopped by the agent's commit that holds that split index's lock; a
// discard of a file outside a sparse checkout the agent's git made; a worktree the agent put on
// `main` kept at its commit while the folder's snapshot moves `main`.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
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
namespace agent_git_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::AppProcess;
using testing_support::call_ok;
using testing_support::CliResult;
using testing_support::git_ok;
using testing_support::read_file;
using testing_support::TempHome;
using testing_support::write_file;

struct Session {
    std::string id;
    std::string name;
    fs::path worktree;
};

// The folder holding a.txt ("one") and keep.txt, open in the built app.
class AgentGitE2e : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::record_current_account(home, "u1");
        write_file(folder / "a.txt", "one\n");
        write_file(folder / "keep.txt", "kept\n");
        app = std::make_unique<AppProcess>(home, std::map<std::string, std::string>{{"GIT_CONFIG_NOSYSTEM", "1"}}, 60s);
        window = testing_support::open_project(*app, folder);
        ASSERT_FALSE(window.empty());
    }

    void TearDown() override {
        if (app) {
            EXPECT_EQ(app->terminate().code, 0);
        }
    }

    Session create_session() const {
        const ordered_json created = call_ok(*app, window, "create_session", ordered_json::object(), 300s);
        return {created.value("id", ""), created.value("name", ""), fs::path(created.value("worktree_path", ""))};
    }
    CliResult call(const std::string& command, const json& args) const {
        return app->run_cli({"call", "--window", window, command, args.dump()}, 300s);
    }
    CliResult checkpoint(const Session& session) const {
        return call("create_checkpoint",
                    {{"path", session.worktree.string()}, {"modifiedFiles", json::array()}, {"message", "Changes"}});
    }

    struct StoppedSave {
        fs::path gitdir;
        std::string merge;
    };
    // Session A's Save of its edits to a.txt and a new a_new.txt, put back to where a Save stopped
    // once its write was whole leaves it: `main` at the base, the private index too,
    // `refs/tolvane/written` naming the merge. An empty merge: the Save failed.
    StoppedSave save_stopped_once_written(const Session& a) const {
        write_file(a.worktree / "a.txt", "one, changed by A\n");
        write_file(a.worktree / "a_new.txt", "new in A\n");
        const CliResult saved = call("save_session", {{"sessionId", a.id}, {"deleteSession", false}});
        EXPECT_EQ(saved.code, 0) << saved.out << saved.err;
        if (saved.code != 0) return {};
        const fs::path gitdir = git_ok(a.worktree, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
        const std::string merge = git_ok(gitdir, {"rev-parse", "refs/heads/main"});
        const std::string base = git_ok(gitdir, {"rev-parse", merge + "^1"});
        git_ok(gitdir, {"update-ref", "refs/tolvane/written", merge});
        git_ok(gitdir, {"update-ref", "refs/heads/main", base, merge});
        git_ok(gitdir, {"read-tree", base});
        return {gitdir, merge};
    }

    TempHome home;
    fs::path folder = home.root() / "project";
    std::unique_ptr<AppProcess> app;
    std::string window;
};

// Session A's Save, put back to where a Save stopped once its write was whole leaves it (`main` at
// the base, the private index too, `refs/tolvane/written` naming the merge); in session B the agent
// adds a file, deletes keep.txt and runs plain `git checkout main`; then B's turn is checkpointed.
// Finished against B's worktree, `main` took A's merge and then B's files as the folder's.
TEST_F(AgentGitE2e, ASessionsCheckpointOnMainIsRefusedAndTheFoldersSnapshotFinishesTheStoppedSave) {
    const Session a = create_session();
    const Session b = create_session();
    ASSERT_FALSE(a.worktree.empty());
    ASSERT_FALSE(b.worktree.empty());
    const StoppedSave stopped = save_stopped_once_written(a);
    ASSERT_FALSE(stopped.merge.empty());
    const fs::path& gitdir = stopped.gitdir;
    const std::string& merge = stopped.merge;

    write_file(b.worktree / "b_work.txt", "B's work\n");
    fs::remove(b.worktree / "keep.txt");
    git_ok(b.worktree, {"checkout", "-q", "main"});
    const CliResult refused = checkpoint(b);
    EXPECT_NE(refused.code, 0) << refused.out;
    EXPECT_EQ(refused.err, "'" + b.name + "' is working outside its own history (it has uncommitted changes); "
                                          "Tolvane left it alone\n");
    EXPECT_EQ(git_ok(gitdir, {"log", "--format=%s", "refs/heads/main", "--", "b_work.txt"}), "");

    write_file(folder / "keep.txt", "kept, edited by the user\n");
    const CliResult snapshot = call("snapshot_folder_to_main", {{"path", fs::canonical(folder).string()}});
    ASSERT_EQ(snapshot.code, 0) << snapshot.out << snapshot.err;
    EXPECT_EQ(git_ok(gitdir, {"ls-tree", "-r", "--name-only", "refs/heads/main"}), "a.txt\na_new.txt\nkeep.txt");
    EXPECT_EQ(git_ok(gitdir, {"show", "refs/heads/main:a.txt"}), "one, changed by A");
    EXPECT_EQ(git_ok(gitdir, {"show", "refs/heads/main:keep.txt"}), "kept, edited by the user");
    const std::string line = git_ok(gitdir, {"rev-list", "--first-parent", "refs/heads/main"});
    EXPECT_NE(line.find(merge), std::string::npos) << line;
    EXPECT_EQ(git_ok(gitdir, {"for-each-ref", "refs/tolvane/written"}), "");
    EXPECT_EQ(read_file(b.worktree / "b_work.txt"), "B's work\n");
}

// In session B the agent runs plain `git checkout main`; the user makes new.txt and the folder is
// snapshotted onto `main`. B's HEAD stays at the commit its index and files are of (detached there),
// so the agent's next `git commit -a` records its edit of a.txt only, and `main` keeps new.txt.
TEST_F(AgentGitE2e, AWorktreeTheAgentPutOnMainStaysAtItsCommitWhenTheFolderSnapshotMovesMain) {
    const Session b = create_session();
    ASSERT_FALSE(b.worktree.empty());
    const fs::path gitdir = git_ok(b.worktree, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
    git_ok(b.worktree, {"checkout", "-q", "main"});
    const std::string was = git_ok(b.worktree, {"rev-parse", "HEAD"});

    write_file(folder / "new.txt", "the user's new file\n");
    const CliResult snapshot = call("snapshot_folder_to_main", {{"path", fs::canonical(folder).string()}});
    ASSERT_EQ(snapshot.code, 0) << snapshot.out << snapshot.err;
    EXPECT_EQ(git_ok(gitdir, {"show", "refs/heads/main:new.txt"}), "the user's new file");
    EXPECT_EQ(git_ok(b.worktree, {"rev-parse", "HEAD"}), was);
    EXPECT_EQ(git_ok(b.worktree, {"status", "--porcelain"}), "");

    write_file(b.worktree / "a.txt", "one, changed by the agent\n");
    git_ok(b.worktree, {"-c", "user.name=Agent", "-c", "user.email=agent@example.invalid", "commit", "-q", "-a", "-m",
                        "agent: edit a"});
    EXPECT_EQ(git_ok(b.worktree, {"diff", "--name-status", "HEAD^", "HEAD"}), "M\ta.txt");
    EXPECT_EQ(git_ok(gitdir, {"show", "refs/heads/main:new.txt"}), "the user's new file");
    EXPECT_EQ(git_ok(gitdir, {"log", "--format=%s", "refs/heads/main", "--grep=^agent:"}), "");
}

// Session A's Save, put back to where a Save stopped once its write was whole leaves it; the user
// puts a.txt back as the base has it and takes a_new.txt away, then a snapshot lists keep.txt
// alone (where the folder differs from `main` as the caller knew it). Finishing the Save moved
// `main` onto the merge, so the paths the merge changed are looked at too: `main` holds the folder.
TEST_F(AgentGitE2e, ASnapshotOfListedPathsThatFinishesAStoppedSaveHoldsTheFolder) {
    const Session a = create_session();
    ASSERT_FALSE(a.worktree.empty());
    const StoppedSave stopped = save_stopped_once_written(a);
    ASSERT_FALSE(stopped.merge.empty());
    const fs::path& gitdir = stopped.gitdir;
    const std::string& merge = stopped.merge;

    write_file(folder / "a.txt", "one\n");
    fs::remove(folder / "a_new.txt");
    write_file(folder / "keep.txt", "kept, edited by the user\n");
    const CliResult snapshot = call("snapshot_folder_to_main", {{"path", fs::canonical(folder).string()},
                                                                {"scope", {{"paths", json::array({"keep.txt"})}}}});
    ASSERT_EQ(snapshot.code, 0) << snapshot.out << snapshot.err;
    EXPECT_EQ(git_ok(gitdir, {"rev-parse", "refs/heads/main^"}), merge);
    EXPECT_EQ(git_ok(gitdir, {"ls-tree", "-r", "--name-only", "refs/heads/main"}), "a.txt\nkeep.txt");
    EXPECT_EQ(git_ok(gitdir, {"show", "refs/heads/main:a.txt"}), "one");
    EXPECT_EQ(git_ok(gitdir, {"show", "refs/heads/main:keep.txt"}), "kept, edited by the user");
}

// The agent's git adds its edit with a split index, which libgit2 cannot read: the turn's
// checkpoint still records it.
TEST_F(AgentGitE2e, ATurnAddedWithASplitIndexIsCheckpointed) {
    const Session s = create_session();
    ASSERT_FALSE(s.worktree.empty());
    write_file(s.worktree / "a.txt", "one, the agent's\n");
    git_ok(s.worktree, {"-c", "core.splitIndex=true", "add", "-A"});
    const CliResult made = checkpoint(s);
    ASSERT_EQ(made.code, 0) << made.out << made.err;
    const json answer = json::parse(made.out);
    ASSERT_TRUE(answer.value("checkpoint", json()).is_object()) << made.out;
    EXPECT_EQ(answer["checkpoint"].value("files", json()), json::array({"a.txt"}));
    EXPECT_EQ(git_ok(s.worktree, {"show", "HEAD:a.txt"}), "one, the agent's");
}

// The agent's git splits the index and its `git commit -a` holds the index's lock while its hook
// runs: the Save cannot make the index whole and stops, naming the lock and that git, with nothing
// written; once the commit is done the Save goes through.
TEST_F(AgentGitE2e, ASaveWhileTheAgentsGitWritesItsSplitIndexNamesTheLockAndWritesNothing) {
    const Session s = create_session();
    ASSERT_FALSE(s.worktree.empty());
    write_file(s.worktree / "keep.txt", "kept, the agent's\n");
    git_ok(s.worktree, {"-c", "core.splitIndex=true", "add", "-A"});
    write_file(s.worktree / "a.txt", "one, the agent's\n");
    write_file(s.worktree / "new.txt", "new, the agent's\n");
    auto git = std::make_unique<testing_support::GitInHook>(
        testing_support::GitInHook::Start{.cwd = s.worktree, .options = {"-c", "core.splitIndex=true"}});
    ASSERT_TRUE(git->in_hook());
    const fs::path lock = git_ok(s.worktree, {"rev-parse", "--path-format=absolute", "--git-path", "index.lock"});

    const CliResult refused = call("save_session", {{"sessionId", s.id}, {"deleteSession", false}});
    EXPECT_NE(refused.code, 0) << refused.out;
    EXPECT_NE(refused.err.find(lock.string() + " is held by git (pid " + std::to_string(git->pid()) +
                               "), which is still running: Tolvane left it in place, try again once it has finished"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.err.find("unsupported mandatory extension"), std::string::npos) << refused.err;
    EXPECT_EQ(read_file(folder / "a.txt"), "one\n");
    EXPECT_FALSE(fs::exists(folder / "new.txt"));

    EXPECT_EQ(git->release().code, 0);
    const CliResult saved = call("save_session", {{"sessionId", s.id}, {"deleteSession", false}});
    ASSERT_EQ(saved.code, 0) << saved.out << saved.err;
    EXPECT_EQ(read_file(folder / "a.txt"), "one, the agent's\n");
    EXPECT_EQ(read_file(folder / "keep.txt"), "kept, the agent's\n");
    EXPECT_EQ(read_file(folder / "new.txt"), "new, the agent's\n");
}

// The same split index locked by the agent's `git commit -a` (its hook running): the turn's
// checkpoint stops naming the lock and that git, commits nothing and leaves the index to that git;
// once the commit is done the checkpoint records the agent's new file, and the agent's staged and
// committed files stand in the session's history.
TEST_F(AgentGitE2e, ATurnWhileTheAgentsGitWritesItsSplitIndexNamesTheLockAndCommitsNothing) {
    const Session s = create_session();
    ASSERT_FALSE(s.worktree.empty());
    write_file(s.worktree / "keep.txt", "kept, the agent's\n");
    git_ok(s.worktree, {"-c", "core.splitIndex=true", "add", "-A"});
    write_file(s.worktree / "a.txt", "one, the agent's\n");
    const std::string head_before = git_ok(s.worktree, {"rev-parse", "HEAD"});
    auto git = std::make_unique<testing_support::GitInHook>(
        testing_support::GitInHook::Start{.cwd = s.worktree, .options = {"-c", "core.splitIndex=true"}});
    ASSERT_TRUE(git->in_hook());
    write_file(s.worktree / "new.txt", "new, the agent's\n");
    const fs::path lock = git_ok(s.worktree, {"rev-parse", "--path-format=absolute", "--git-path", "index.lock"});

    const CliResult refused = checkpoint(s);
    EXPECT_NE(refused.code, 0) << refused.out;
    EXPECT_NE(refused.err.find(lock.string() + " is held by git (pid " + std::to_string(git->pid()) +
                               "), which is still running: Tolvane left it in place, try again once it has finished"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.err.find("unsupported mandatory extension"), std::string::npos) << refused.err;
    EXPECT_EQ(git_ok(s.worktree, {"rev-parse", "HEAD"}), head_before);
    EXPECT_TRUE(fs::exists(lock));

    EXPECT_EQ(git->release().code, 0);
    const CliResult made = checkpoint(s);
    ASSERT_EQ(made.code, 0) << made.out << made.err;
    EXPECT_EQ(git_ok(s.worktree, {"show", "HEAD:a.txt"}), "one, the agent's");
    EXPECT_EQ(git_ok(s.worktree, {"show", "HEAD:keep.txt"}), "kept, the agent's");
    EXPECT_EQ(git_ok(s.worktree, {"show", "HEAD:new.txt"}), "new, the agent's");
}

// The agent's git makes a sparse checkout after the turn that added docs/guide.md (cone "src":
// docs/ leaves the worktree); a discard of that file says it lies outside the sparse checkout and
// changes nothing (it used to say the file changed while Tolvane was saving).
TEST_F(AgentGitE2e, ADiscardOfAFileOutsideTheSessionsSparseCheckoutSaysSo) {
    const Session s = create_session();
    ASSERT_FALSE(s.worktree.empty());
    write_file(s.worktree / "docs/guide.md", "the guide\n");
    const CliResult made = checkpoint(s);
    ASSERT_EQ(made.code, 0) << made.out << made.err;
    const json answer = json::parse(made.out);
    ASSERT_TRUE(answer.value("checkpoint", json()).is_object()) << made.out;
    const std::string turn = answer["checkpoint"].value("id", "");
    git_ok(s.worktree, {"sparse-checkout", "set", "--cone", "src"});
    ASSERT_FALSE(fs::exists(s.worktree / "docs"));
    const std::string tip = git_ok(s.worktree, {"rev-parse", "HEAD"});

    const CliResult discarded = call(
        "discard_file", {{"path", s.worktree.string()}, {"checkpointId", turn}, {"filePath", "docs/guide.md"}});
    EXPECT_NE(discarded.code, 0) << discarded.out;
    EXPECT_NE(discarded.err.find("Can't discard docs/guide.md \u2014 it lies outside the session's sparse checkout. "
                                 "Nothing was changed \u2014 add its folder to the sparse checkout and try again."),
              std::string::npos)
        << discarded.err;
    EXPECT_EQ(git_ok(s.worktree, {"rev-parse", "HEAD"}), tip);
    EXPECT_EQ(git_ok(s.worktree, {"show", "HEAD:docs/guide.md"}), "the guide");
    EXPECT_FALSE(fs::exists(s.worktree / "docs"));
}

}  // namespace agent_git_e2e_test
}  // namespace
