// The Pull's merge written into a session file by file, on real repositories: a write that fails
// (before or after a file's rename) or meets a file the agent changed meanwhile leaves the session
// exactly as before (HEAD, index, files, the agent's change kept); what a killed run left half
// written is put back before anything could commit it as the session's work; an untracked file no
// commit holds is never written over.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "checkpoint/fixture.h"
#include "session_integrity/session_repo.h"
#include "sessions/folder_write.h"
#include "sessions/merge_write.h"
#include "sessions/pull.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/log_capture.h"

namespace {
namespace merge_write_test {

namespace fs = std::filesystem;
using integrity_fixture::SessionRepo;
using testing_support::HookOverride;
using testing_support::read_file;
using testing_support::write_file;

using PlaceHook = HookOverride<tolvane::Status(std::string_view, const std::function<tolvane::Status()>&)>;

// The folder's next state on `main`, committed as a snapshot would: `files` written, `removed`
// deleted. Answers the new tip.
std::string folder_commit(SessionRepo& repo, const std::map<std::string, std::string>& files,
                          const std::vector<std::string>& removed = {}) {
    const auto& ws = repo.workspace();
    for (const auto& [path, content] : files) write_file(ws.folder() / path, content);
    for (const std::string& path : removed) fs::remove(ws.folder() / path);
    const std::vector<std::string> base{"--git-dir", ws.gitdir().string(), "--work-tree", ws.folder().string()};
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.begin(), base.begin(), base.end());
        return args;
    };
    checkpoint_fixture::must_git(with({"add", "-A"}));
    checkpoint_fixture::must_git(with({"commit", "-q", "-m", "Sync folder state"}));
    return ws.main_tip();
}

class MergeWriteTest : public ::testing::Test {
protected:
    void SetUp() override {
        before_folder = folder_commit(repo, {{"a.txt", "a, first\n"}, {"gone.txt", "to be deleted\n"}});
        ASSERT_TRUE(sessions::pull_session(repo.target("S"), std::nullopt));
        repo.commit_file("mine.txt", "the session's\n", "session work");
        head_before = head();
        worktree_before = checkpoint_fixture::visible_state(repo.worktree(), true);
        target = folder_commit(repo, {{"a.txt", "a, second\n"}, {"x.txt", "x\n"}, {"sub/y.txt", "y\n"}}, {"gone.txt"});
    }

    tolvane::Result<sessions::PullOutcome> pull() { return sessions::pull_session(repo.target("S"), std::nullopt); }
    std::string head() const { return repo.git({"rev-parse", "HEAD"}); }

    // HEAD, the index and every file (with its mode) as before the Pull.
    void expect_as_before() const {
        EXPECT_EQ(head(), head_before);
        EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=all"}), "");
        EXPECT_EQ(checkpoint_fixture::visible_state(repo.worktree(), true), worktree_before);
    }

    fs::path own_folder() const {
        return fs::path(repo.git({"rev-parse", "--absolute-git-dir"}));
    }

    SessionRepo repo;
    std::string before_folder;
    std::string head_before;
    std::string target;
    std::map<std::string, std::string> worktree_before;
};

TEST_F(MergeWriteTest, AFailedWritePutsTheSessionBackAsItWas) {
    struct Case {
        const char* name;
        bool after_rename;
    };
    for (const Case c : {Case{"fails before x.txt's rename", false}, Case{"fails after x.txt's rename", true}}) {
        SCOPED_TRACE(c.name);
        PlaceHook failing(sessions::place_written_entry,
                          [&](std::string_view path, const std::function<tolvane::Status()>& place) -> tolvane::Status {
                              if (path != "x.txt") return place();
                              if (c.after_rename) (void)place();
                              return tolvane::fail("No space left on device");
                          });
        auto outcome = pull();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(),
                  "Couldn't pull folder changes into 'S': Failed to write x.txt on Update: No space left on device");
        expect_as_before();
        EXPECT_FALSE(fs::exists(own_folder() / "tolvane-merge-write"));
        EXPECT_FALSE(fs::exists(repo.worktree() / "sub"));
    }
    auto pulled = pull();
    ASSERT_TRUE(pulled) << pulled.error();
    EXPECT_EQ(repo.git({"rev-parse", "HEAD^2"}), target);
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "Updated from Published Workspace");
    EXPECT_EQ(read_file(repo.worktree() / "a.txt"), "a, second\n");
    EXPECT_EQ(read_file(repo.worktree() / "sub" / "y.txt"), "y\n");
    EXPECT_FALSE(fs::exists(repo.worktree() / "gone.txt"));
    EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=all"}), "");
}

// The agent writes a file the Pull is about to write: the Pull puts back what it wrote and keeps
// the agent's file as it is.
TEST_F(MergeWriteTest, AFileTheAgentWritesMeanwhileIsKeptAndTheRestPutBack) {
    PlaceHook agent(sessions::place_written_entry,
                    [&](std::string_view path, const std::function<tolvane::Status()>& place) -> tolvane::Status {
                        if (path == "a.txt") write_file(repo.worktree() / "x.txt", "the agent's x\n");
                        return place();
                    });
    auto outcome = pull();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(),
              "Couldn't pull folder changes into 'S': x.txt changed in the session while the update was writing, so "
              "Tolvane put the update back and kept that change. Update again to bring in the folder's changes.");
    EXPECT_EQ(head(), head_before);
    EXPECT_EQ(read_file(repo.worktree() / "a.txt"), "a, first\n");
    EXPECT_EQ(read_file(repo.worktree() / "x.txt"), "the agent's x\n");
    EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=all"}), "?? x.txt");
}

// A run killed while it wrote the merge left some of its files: they are put back before anything
// could commit them as the session's own edits, and the next Pull merges afresh.
TEST_F(MergeWriteTest, WhatAKilledWriteLeftIsPutBackBeforeTheSessionCommitsAnything) {
    const std::string tree = repo.workspace().git_dir({"merge-tree", "--write-tree", head_before, target});
    const std::string merge = repo.workspace().git_dir({"-c", "user.name=T", "-c", "user.email=t@example.invalid",
                                                        "commit-tree", tree, "-p", head_before, "-p", target, "-m",
                                                        "Updated from Published Workspace"});
    write_file(own_folder() / "tolvane-merge-write", head_before + "\n" + merge + "\n");
    write_file(repo.worktree() / "a.txt", "a, second\n");
    write_file(repo.worktree() / "sub" / "y.txt", "y\n");
    testing_support::LogCapture logs;

    const tolvane_git::ProjectGit git{repo.workspace().gitdir(), repo.workspace().folder()};
    sessions::undo_interrupted_merge_write(git, repo.worktree(), "S");

    expect_as_before();
    EXPECT_FALSE(fs::exists(own_folder() / "tolvane-merge-write"));
    EXPECT_TRUE(logs.contains("Put back the files an interrupted update of 'S' had written"));

    // The same left over, then a Pull: it starts from the session as it was.
    write_file(own_folder() / "tolvane-merge-write", head_before + "\n" + merge + "\n");
    write_file(repo.worktree() / "x.txt", "x\n");
    auto pulled = pull();
    ASSERT_TRUE(pulled) << pulled.error();
    EXPECT_EQ(repo.git({"rev-parse", "HEAD^1"}), head_before);
    EXPECT_EQ(repo.git({"log", "--format=%s", head_before + "..HEAD", "--first-parent"}),
              "Updated from Published Workspace");
    EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=all"}), "");
}

// An untracked file of 10 MiB or more is never committed by the Pull's commit of unsaved edits, so
// no snapshot holds it: a Pull that would write over it refuses and leaves it.
TEST_F(MergeWriteTest, AnUntrackedFileNoCommitHoldsIsNeverWrittenOver) {
    checkpoint_fixture::sparse_file(repo.worktree() / "x.txt", 12u << 20);
    auto outcome = pull();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(),
              "Couldn't pull folder changes into 'S': the update would replace files in the session that Tolvane has "
              "no copy of: x.txt. Nothing was changed — move them aside, or add them to the session, and try again.");
    EXPECT_EQ(head(), head_before);
    EXPECT_EQ(fs::file_size(repo.worktree() / "x.txt"), 12u << 20);
    EXPECT_EQ(read_file(repo.worktree() / "a.txt"), "a, first\n");
}

}  // namespace merge_write_test
}  // namespace
