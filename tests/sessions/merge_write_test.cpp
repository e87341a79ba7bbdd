// The Pull's merge written into a session file by file, on real repositories: a write that fails
// (before or after a file's rename) or meets a file the agent changed meanwhile leaves the session
// exactly as before (HEAD, index, files, the agent's change kept); what a killed run left half
// written is put back before anything could commit it as the session's work (a turn's checkpoint,
// the change status, a discard, a restore, the drafts, a Pull), even after something else moved
// HEAD meanwhile; an untracked file no commit holds is never written over.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "checkpoint/checkpoint.h"
#include "checkpoint/commit.h"
#include "checkpoint/discard.h"
#include "checkpoint/fixture.h"
#include "checkpoint/index_refresh.h"
#include "checkpoint/restore.h"
#include "checkpoint/status.h"
#include "checkpoint/unfinished_writes.h"
#include "commands/commands.h"
#include "session_integrity/session_repo.h"
#include "platform/write_beside.h"
#include "sessions/context.h"
#include "sessions/folder_and_session.h"
#include "sessions/folder_write.h"
#include "sessions/merge_write.h"
#include "sessions/pull.h"
#include "sessions/save.h"
#include "support/files.h"
#include "support/held_writer.h"
#include "support/held_lock.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "support/odd_folder.h"
#include "support/temp_home.h"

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

// What a run killed while it wrote the merge leaves: the note naming the head before and the merge,
// and two of the merge's files in place (a.txt and sub/y.txt; x.txt not yet, gone.txt not yet
// removed). Answers the merge commit.
std::string leave_a_killed_write(const SessionRepo& repo, const std::string& head_before, const std::string& target,
                                 const fs::path& own_folder) {
    const std::string tree = repo.workspace().git_dir({"merge-tree", "--write-tree", head_before, target});
    const std::string merge = repo.workspace().git_dir({"-c", "user.name=T", "-c", "user.email=t@example.invalid",
                                                        "commit-tree", tree, "-p", head_before, "-p", target, "-m",
                                                        "Updated from Published Workspace"});
    write_file(own_folder / "tolvane-merge-write", head_before + "\n" + merge + "\n");
    write_file(repo.worktree() / "a.txt", "a, second\n");
    write_file(repo.worktree() / "sub" / "y.txt", "y\n");
    return merge;
}

// The application's start: the sessions register their commands, and with them what the
// checkpoints run before they read a session.
void start_the_sessions() {
    tolvane::Commands commands;
    sessions::register_commands(commands);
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

// The agent's tool holds a.txt open for writing (a server appending to its log) while the Pull
// writes the folder's version over it, and writes its next line once the Pull has answered.
// Replaced, that line would go into a file no folder lists; the Pull puts back what it wrote, the
// file stays where it is and takes the line. The answer says why (the file did not change: saying
// it did sent the user looking for an edit nobody made) and what to do.
TEST_F(MergeWriteTest, AFileTheAgentsToolHoldsOpenForWritingIsKeptAndTheRestPutBack) {
    const testing_support::HeldWriter tool(repo.worktree() / "a.txt");
    if (!testing_support::tells_held_for_writing(repo.worktree() / "a.txt"))
        GTEST_SKIP() << "this file system doesn't tell a file held open for writing";
    auto outcome = pull();
    const std::string next = "the tool's next line\n";
    tool.write(next);
    ASSERT_FALSE(outcome) << "the Pull answered and the tool's line is in no file";
    EXPECT_EQ(outcome.error(),
              "Couldn't pull folder changes into 'S': a program has a.txt open for writing in the session, so "
              "Tolvane left it as it is and put the update back. Close it there and Update again to bring in the "
              "folder's changes.");
    EXPECT_EQ(head(), head_before);
    EXPECT_EQ(read_file(repo.worktree() / "a.txt"), "a, first\n" + next);
    EXPECT_FALSE(fs::exists(repo.worktree() / "x.txt"));
    EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=all"}), " M a.txt");
}

// The agent's tool opens a.txt for writing once the Pull has written the folder's version there (a
// server that reopens its log), and the agent writes x.txt just before the Pull does: the Pull
// stops at x.txt and puts back what it wrote. a.txt, held open, stays as it is; the put-back goes
// on with every other path, so sub/y.txt, which only the update made, goes, as the answer says.
TEST_F(MergeWriteTest, APutBackPastAFileHeldOpenForWritingPutsBackTheRest) {
    std::optional<testing_support::HeldWriter> tool;
    bool tells = true;
    PlaceHook agent(sessions::place_written_entry,
                    [&](std::string_view path, const std::function<tolvane::Status()>& place) -> tolvane::Status {
                        if (path == "x.txt" && !tool) {
                            tool.emplace(repo.worktree() / "a.txt");
                            tells = testing_support::tells_held_for_writing(repo.worktree() / "a.txt");
                            write_file(repo.worktree() / "x.txt", "the agent's x\n");
                        }
                        return place();
                    });
    auto outcome = pull();
    if (!tells) GTEST_SKIP() << "this file system doesn't tell a file held open for writing";
    ASSERT_TRUE(tool);
    const std::string next = "the tool's next line\n";
    tool->write(next);
    ASSERT_FALSE(outcome) << "the Pull answered with x.txt written over";
    EXPECT_NE(outcome.error().find("x.txt"), std::string::npos) << outcome.error();
    EXPECT_NE(outcome.error().find("a.txt"), std::string::npos) << outcome.error();
    EXPECT_EQ(head(), head_before);
    EXPECT_EQ(read_file(repo.worktree() / "a.txt"), "a, second\n" + next);
    EXPECT_EQ(read_file(repo.worktree() / "x.txt"), "the agent's x\n");
    EXPECT_FALSE(fs::exists(repo.worktree() / "sub" / "y.txt")) << "the update's sub/y.txt was never put back";
    EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=all"}), " M a.txt\n?? x.txt");
}

// The same while the agent's own git holds the session's index (a `commit -a` whose hook runs): the
// update never moved the index, so the files put back are the whole undoing; the lock the agent's
// git holds is no failure of it.
TEST_F(MergeWriteTest, AFileTheAgentWritesWhileItsGitHoldsTheIndexIsKeptAndTheRestPutBack) {
    std::optional<testing_support::HeldLock> agents_git;
    PlaceHook agent(sessions::place_written_entry,
                    [&](std::string_view path, const std::function<tolvane::Status()>& place) -> tolvane::Status {
                        if (path == "a.txt") {
                            write_file(repo.worktree() / "x.txt", "the agent's x\n");
                            agents_git.emplace(own_folder() / "index.lock");
                        }
                        return place();
                    });
    auto outcome = pull();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(),
              "Couldn't pull folder changes into 'S': x.txt changed in the session while the update was writing, so "
              "Tolvane put the update back and kept that change. Update again to bring in the folder's changes.");
    EXPECT_TRUE(fs::exists(own_folder() / "index.lock"));
    agents_git.reset();
    EXPECT_EQ(head(), head_before);
    EXPECT_EQ(read_file(repo.worktree() / "a.txt"), "a, first\n");
    EXPECT_EQ(read_file(repo.worktree() / "x.txt"), "the agent's x\n");
    EXPECT_FALSE(fs::exists(own_folder() / "tolvane-merge-write"));
    EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=all"}), "?? x.txt");
}

// The folder turned docs/deep, a folder the session holds, into a file; the agent's own git takes
// the index once that file is in place, so the update cannot write its index: the put-back takes
// the merge's file away and writes the folder's files back by their own paths, and the session is
// as it was.
TEST_F(MergeWriteTest, AFolderTheMergeMadeAFileIsPutBackAsTheFolder) {
    ASSERT_TRUE(pull());
    folder_commit(repo, {{"docs/deep/a.txt", "deep a\n"}, {"docs/deep/b.txt", "deep b\n"}});
    ASSERT_TRUE(pull());
    head_before = head();
    worktree_before = checkpoint_fixture::visible_state(repo.worktree(), true);
    fs::remove_all(repo.workspace().folder() / "docs" / "deep");
    folder_commit(repo, {{"docs/deep", "now a file\n"}, {"z.txt", "z\n"}});
    std::optional<testing_support::HeldLock> agents_git;
    PlaceHook agent(sessions::place_written_entry,
                    [&](std::string_view path, const std::function<tolvane::Status()>& place) -> tolvane::Status {
                        tolvane::Status placed = place();
                        if (path == "docs/deep") agents_git.emplace(own_folder() / "index.lock");
                        return placed;
                    });
    auto outcome = pull();
    ASSERT_FALSE(outcome);
    ASSERT_TRUE(agents_git) << "the write never placed docs/deep";
    agents_git.reset();
    EXPECT_FALSE(fs::exists(own_folder() / "tolvane-merge-write"));
    expect_as_before();
    EXPECT_EQ(read_file(repo.worktree() / "docs" / "deep" / "a.txt"), "deep a\n");

    // The same file left by a run killed as it wrote the merge: put back as the session is read.
    leave_a_killed_write(repo, head_before, repo.workspace().main_tip(), own_folder());
    fs::remove_all(repo.worktree() / "docs" / "deep");
    write_file(repo.worktree() / "docs" / "deep", "now a file\n");
    const tolvane_git::ProjectGit git{repo.workspace().gitdir(), repo.workspace().folder()};
    auto undone = sessions::undo_interrupted_merge_write(git, repo.worktree(), "S");
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_FALSE(fs::exists(own_folder() / "tolvane-merge-write"));
    expect_as_before();
}

// A run killed while it wrote the merge left some of its files: they are put back before anything
// could commit them as the session's own edits, and the next Pull merges afresh.
TEST_F(MergeWriteTest, WhatAKilledWriteLeftIsPutBackBeforeTheSessionCommitsAnything) {
    const std::string merge = leave_a_killed_write(repo, head_before, target, own_folder());
    testing_support::LogCapture logs;

    const tolvane_git::ProjectGit git{repo.workspace().gitdir(), repo.workspace().folder()};
    ASSERT_TRUE(sessions::undo_interrupted_merge_write(git, repo.worktree(), "S"));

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

// Every operation that commits the session or reads it for its changes first puts back what a
// killed write left, so none of them takes the merge's files for the session's own work.
TEST_F(MergeWriteTest, WhatAKilledWriteLeftIsPutBackBeforeACheckpointOrAStatusReadsTheSession) {
    start_the_sessions();
    const fs::path gitdir = repo.workspace().gitdir();
    const std::string wt = repo.worktree().string();
    const auto only_mine = [](const std::vector<checkpoint::CheckpointFile>& files) {
        for (const auto& file : files) EXPECT_EQ(file.path, "mine.txt");
    };
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<Case> cases{
        {"a turn's checkpoint",
         [&] {
             auto made = checkpoint::checkpoint_changes(wt, gitdir, {}, "Changes");
             ASSERT_TRUE(made) << made.error();
             EXPECT_FALSE(made->checkpoint) << "the turn's checkpoint took the merge's files as the agent's";
         }},
        {"the checkpoint command",
         [&] {
             auto made = checkpoint::create_checkpoint(wt, gitdir, {}, "Checkpoint");
             ASSERT_TRUE(made) << made.error();
             EXPECT_FALSE(made->checkpoint);
         }},
        {"the change status",
         [&] {
             auto status = checkpoint::session_change_status(wt, gitdir, std::nullopt);
             ASSERT_TRUE(status) << status.error();
             only_mine(status->drafts);
             only_mine(status->session_work);
         }},
        {"the drafts",
         [&] {
             auto drafts = checkpoint::draft_commit(wt, gitdir);
             ASSERT_TRUE(drafts) << drafts.error();
             ASSERT_TRUE(*drafts);
             EXPECT_EQ(libgit::hex(**drafts), head_before);
         }},
        {"a discard",
         [&] {
             auto reverted = checkpoint::discard_file(gitdir, wt, head_before.substr(0, 8), "mine.txt");
             ASSERT_TRUE(reverted) << reverted.error();
             ASSERT_TRUE(*reverted);
             EXPECT_EQ((*reverted)->files, std::vector<std::string>{"mine.txt"});
             EXPECT_EQ(repo.git({"rev-parse", "HEAD^"}), head_before) << "the present state was recorded first";
         }},
        {"a restore",
         [&] {
             auto restored = checkpoint::restore_checkpoint(gitdir, wt, head_before.substr(0, 8));
             ASSERT_TRUE(restored) << restored.error();
             EXPECT_EQ(repo.git({"log", "-g", "--format=%s", "HEAD"}).find("Before restore"), std::string::npos)
                 << "the present state was recorded first";
         }},
        // A turn's send looks before the agent reads the session, without the work tree's lock
        // unless a note stands.
        {"a turn about to start", [&] { checkpoint::put_back_if_noted(gitdir, wt); }},
        // Start-up finds the session through the private repository's list of work trees.
        {"start-up", [&] { checkpoint::put_back_all_unfinished_writes(gitdir.parent_path().parent_path()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        leave_a_killed_write(repo, head_before, target, own_folder());
        c.run();
        EXPECT_FALSE(fs::exists(own_folder() / "tolvane-merge-write"));
        EXPECT_EQ(read_file(repo.worktree() / "a.txt"), "a, first\n");
        EXPECT_FALSE(fs::exists(repo.worktree() / "sub"));
        repo.git({"reset", "-q", "--hard", head_before});
        repo.git({"clean", "-fdq"});
        std::error_code ec;
        fs::remove(own_folder() / "tolvane-merge-write", ec);
    }
}

// The put-back itself fails (the disk is full, descriptors run out): nothing that commits the
// session, or reads it for its work, goes on as if the merge's files were the session's own; each
// answers why, the note stays for the next try, and once the put-back can be done it is.
TEST_F(MergeWriteTest, APutBackThatFailsStopsWhatWouldCommitTheMergesFiles) {
    start_the_sessions();
    const fs::path gitdir = repo.workspace().gitdir();
    const std::string wt = repo.worktree().string();
    const std::string why = "Couldn't put back the files an interrupted update of '" + repo.worktree().filename().string() +
                            "' wrote: Failed to write a.txt on Update: No space left on device. Nothing was "
                            "committed — try again once the session's files can be written.";
    const std::string why_s = "Couldn't put back the files an interrupted update of 'S' wrote: Failed to write a.txt "
                              "on Update: No space left on device. Nothing was committed — try again once the "
                              "session's files can be written.";
    struct Case {
        const char* name;
        std::function<std::optional<std::string>()> run;  // the failure it answered, if any
    };
    const auto error_of = [](const auto& result) -> std::optional<std::string> {
        if (result) return std::nullopt;
        return result.error();
    };
    const std::vector<Case> cases{
        {"a turn's checkpoint", [&] { return error_of(checkpoint::checkpoint_changes(wt, gitdir, {}, "Changes")); }},
        {"the checkpoint command", [&] { return error_of(checkpoint::create_checkpoint(wt, gitdir, {}, "Checkpoint")); }},
        {"the change status", [&] { return error_of(checkpoint::session_change_status(wt, gitdir, std::nullopt)); }},
        {"the drafts", [&] { return error_of(checkpoint::draft_commit(wt, gitdir)); }},
        {"a discard",
         [&] { return error_of(checkpoint::discard_file(gitdir, wt, head_before.substr(0, 8), "mine.txt")); }},
        {"a restore", [&] { return error_of(checkpoint::restore_checkpoint(gitdir, wt, head_before.substr(0, 8))); }},
        {"a Save", [&] { return error_of(sessions::apply_save(repo.target("S"), false, false)); }},
        {"a Pull", [&] { return error_of(pull()); }},
    };
    const std::string main_before = repo.workspace().main_tip();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        leave_a_killed_write(repo, head_before, target, own_folder());
        {
            PlaceHook full(sessions::place_written_entry,
                           [&](std::string_view path, const std::function<tolvane::Status()>& place) -> tolvane::Status {
                               if (path == "a.txt") return tolvane::fail("No space left on device");
                               return place();
                           });
            const std::optional<std::string> failed = c.run();
            const bool session_named = std::string(c.name) == "a Save" || std::string(c.name) == "a Pull";
            EXPECT_NE(failed.value_or("went on over the merge's files").find(session_named ? why_s : why),
                      std::string::npos)
                << failed.value_or("went on over the merge's files");
        }
        EXPECT_EQ(head(), head_before) << "the merge's files were committed as the session's work";
        EXPECT_EQ(repo.workspace().main_tip(), main_before);
        EXPECT_TRUE(fs::exists(own_folder() / "tolvane-merge-write"));
        // Once the disk has room, the next one puts back first and goes on.
        auto made = checkpoint::create_checkpoint(wt, gitdir, {}, "Checkpoint");
        ASSERT_TRUE(made) << made.error();
        EXPECT_FALSE(made->checkpoint);
        EXPECT_FALSE(fs::exists(own_folder() / "tolvane-merge-write"));
        EXPECT_EQ(read_file(repo.worktree() / "a.txt"), "a, first\n");
        repo.git({"reset", "-q", "--hard", head_before});
        repo.git({"clean", "-fdq"});
    }
}

// Something committed the session after the kill (the agent's own "git commit", with the merge's
// files in it): the undo still puts back every file that holds the merge's version, keeps the one
// the agent changed since, and the index does not claim the put-back files match HEAD, so the
// next checkpoint records them back.
TEST_F(MergeWriteTest, AHeadMovedSinceTheKilledWriteStillGetsTheMergesFilesPutBack) {
    start_the_sessions();
    leave_a_killed_write(repo, head_before, target, own_folder());
    write_file(repo.worktree() / "sub" / "y.txt", "the agent's y\n");
    write_file(repo.worktree() / "agent.txt", "the agent's work\n");
    repo.git({"add", "-A"});
    repo.git({"commit", "-q", "-m", "the agent commits"});
    testing_support::LogCapture logs;

    const tolvane_git::ProjectGit git{repo.workspace().gitdir(), repo.workspace().folder()};
    ASSERT_TRUE(sessions::undo_interrupted_merge_write(git, repo.worktree(), "S"));

    EXPECT_FALSE(fs::exists(own_folder() / "tolvane-merge-write"));
    EXPECT_EQ(read_file(repo.worktree() / "a.txt"), "a, first\n");
    EXPECT_EQ(read_file(repo.worktree() / "sub" / "y.txt"), "the agent's y\n");
    EXPECT_EQ(read_file(repo.worktree() / "agent.txt"), "the agent's work\n");
    EXPECT_TRUE(fs::exists(repo.worktree() / "gone.txt"));
    EXPECT_NE(repo.git({"status", "--porcelain", "--", "a.txt"}), "") << "the index claims a.txt matches HEAD";
    EXPECT_TRUE(logs.contains("Put back the files an interrupted update of 'S' had written; left as they are: "
                              "sub/y.txt"));

    auto made = checkpoint::checkpoint_changes(repo.worktree().string(), repo.workspace().gitdir(), {}, "Changes");
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(repo.git({"diff", "--name-only", head_before, "HEAD"}), "agent.txt\nsub/y.txt");
}

// A Pull killed by the system at its third rename (two photos of the folder's newer version in the
// session), the app started again, an agent turn, then the user saves photo 0 once more and the
// Save runs: the turn's checkpoint holds none of the photos, and the user's newest photo stays.
TEST(KilledPull, ATurnAfterAPullKilledMidWriteTakesNoPhotoAndTheSaveKeepsTheUsersNewest) {
    constexpr int COUNT = 4;
    const auto photo = [](int n, int version) {
        // A photo's worth of bytes no two versions share, a NUL among them as in any JPEG.
        std::string bytes(256u << 10, '\0');
        std::uint64_t x = 0x9E3779B97F4A7C15ull * std::uint64_t(n * 7 + version + 1);
        for (std::size_t i = 8; i + 8 <= bytes.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(bytes.data() + i, &x, 8);
        }
        return bytes;
    };
    const auto photo_path = [](int n) { return "photos/p" + std::to_string(n) + ".jpg"; };
    session_fixture::FolderAndSession scene({});
    for (int n = 0; n < COUNT; ++n) write_file(scene.ws.folder() / photo_path(n), photo(n, 0));
    scene.fork();
    write_file(scene.worktree / "notes.txt", "the session's notes\n");
    scene.ws.commit_all(scene.worktree, "notes");
    for (int n = 0; n < COUNT; ++n) write_file(scene.ws.folder() / photo_path(n), photo(n, 1));
    scene.snapshot();

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int placed = 0;
        sessions::place_written_entry.set(
            [&](std::string_view, const std::function<tolvane::Status()>& place) -> tolvane::Status {
                if (++placed == 3) ::kill(::getpid(), SIGKILL);
                return place();
            });
        (void)sessions::pull_session(scene.target(), std::nullopt);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the Pull was not killed at its third rename";
    ASSERT_TRUE(read_file(scene.worktree / photo_path(1)) == photo(1, 1)) << "photo 1 was not in place";
    ASSERT_TRUE(read_file(scene.worktree / photo_path(2)) == photo(2, 0)) << "photo 2 was in place";

    start_the_sessions();
    auto turn = checkpoint::checkpoint_changes(scene.worktree.string(), scene.ws.gitdir(), {}, "Changes");
    ASSERT_TRUE(turn) << turn.error();
    if (turn->checkpoint) {
        for (const std::string& file : turn->checkpoint->files)
            EXPECT_NE(file.rfind("photos/", 0), 0u) << file << " became the agent's change";
    }
    for (int n = 0; n < COUNT; ++n)
        EXPECT_TRUE(read_file(scene.worktree / photo_path(n)) == photo(n, 0)) << photo_path(n) << " not put back";

    write_file(scene.ws.folder() / photo_path(0), photo(0, 2));
    auto saved = sessions::apply_save(scene.target(), false, false);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(read_file(scene.ws.folder() / photo_path(0)) == photo(0, 2)) << "the user's newest photo 0 is gone";
    for (int n = 1; n < COUNT; ++n)
        EXPECT_TRUE(read_file(scene.ws.folder() / photo_path(n)) == photo(n, 1)) << photo_path(n);
    EXPECT_EQ(read_file(scene.ws.folder() / "notes.txt"), "the session's notes\n");
}

// Runs `merge` in a child killed, as a system kill ends the app, where the merge write comes to its
// first removal (every file it writes is in place then; with `removed`, right after that removal),
// or to putting `last` in place (the files before it are). Answers whether it was killed there.
bool killed_in_the_write(const std::function<void()>& merge, const std::string& last = {}, bool removed = false) {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        sessions::remove_deleted_path.set(
            [removed](const fs::path&, std::string_view, const sessions::Removal& remove) -> sessions::BeneathResult {
                if (removed) (void)remove();
                ::kill(::getpid(), SIGKILL);
                return {};
            });
        sessions::place_written_entry.set(
            [&](std::string_view path, const std::function<tolvane::Status()>& place) -> tolvane::Status {
                if (path == last) ::kill(::getpid(), SIGKILL);
                return place();
            });
        merge();
        ::_exit(0);
    }
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// A Pull killed once its files were in place, then the agent renamed one of its own files onto a
// path the write had written, with the very bytes the write had put there: the entry at the path
// is the agent's, not the write's, and the put-back leaves it (and names it), putting back the
// rest. Judged by the bytes alone, the agent's file was removed or given the earlier version.
TEST_F(MergeWriteTest, AKilledWritesPutBackLeavesAFileTheAgentRenamedOntoAWrittenPath) {
    struct Case {
        const char* name;
        const char* onto;
        const char* bytes;
    };
    const std::vector<Case> cases{
        {"a path only the merge has", "x.txt", "x\n"},
        {"a path the merge changed", "a.txt", "a, second\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string head = repo.commit_file("copy.txt", c.bytes, "the agent's copy");
        ASSERT_TRUE(killed_in_the_write([&] { (void)pull(); }));
        ASSERT_EQ(read_file(repo.worktree() / c.onto), c.bytes) << "the write had not put it in place";
        ASSERT_TRUE(fs::exists(own_folder() / "tolvane-merge-write"));
        fs::rename(repo.worktree() / "copy.txt", repo.worktree() / c.onto);
        testing_support::LogCapture logs;

        const tolvane_git::ProjectGit git{repo.workspace().gitdir(), repo.workspace().folder()};
        ASSERT_TRUE(sessions::undo_interrupted_merge_write(git, repo.worktree(), "S"));

        EXPECT_EQ(read_file(repo.worktree() / c.onto), c.bytes) << "the agent's renamed file is gone";
        EXPECT_FALSE(fs::exists(repo.worktree() / "copy.txt"));
        EXPECT_FALSE(fs::exists(repo.worktree() / "sub" / "y.txt"));
        EXPECT_TRUE(fs::exists(repo.worktree() / "gone.txt"));
        if (std::string(c.onto) != "a.txt") {
            EXPECT_EQ(read_file(repo.worktree() / "a.txt"), "a, first\n");
        } else {
            EXPECT_FALSE(fs::exists(repo.worktree() / "x.txt"));
        }
        EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), head);
        EXPECT_FALSE(fs::exists(own_folder() / "tolvane-merge-write"));
        EXPECT_TRUE(logs.contains("Put back the files an interrupted update of 'S' had written; left as they are: " +
                                  std::string(c.onto)));
        repo.git({"reset", "-q", "--hard", head_before});
        repo.git({"clean", "-fdq"});
    }
}

// A Pull killed right after it removed gone.txt: the put-back brings back what the write took away
// as well as taking away what it wrote, and leaves nothing to be named.
TEST_F(MergeWriteTest, AKilledWritesPutBackBringsBackWhatItRemoved) {
    ASSERT_TRUE(killed_in_the_write([&] { (void)pull(); }, {}, true));
    ASSERT_FALSE(fs::exists(repo.worktree() / "gone.txt")) << "the write had not removed it";
    testing_support::LogCapture logs;

    const tolvane_git::ProjectGit git{repo.workspace().gitdir(), repo.workspace().folder()};
    ASSERT_TRUE(sessions::undo_interrupted_merge_write(git, repo.worktree(), "S"));

    expect_as_before();
    EXPECT_TRUE(logs.contains("Put back the files an interrupted update of 'S' had written"));
    EXPECT_FALSE(logs.contains("left as they are"));
}

// The folder renamed gone.txt to went.txt; a Pull killed once went.txt was in place, before it came
// to remove gone.txt, then the agent made the same rename in the session: went.txt is the agent's
// file and gone.txt the agent's removal, which the put-back both leaves (and names), putting back
// the rest. Judged by the bytes, the put-back removed went.txt and wrote gone.txt back: the
// agent's rename undone.
TEST_F(MergeWriteTest, AKilledWritesPutBackLeavesTheAgentsRenameOfAFileTheMergeRenames) {
    folder_commit(repo, {{"went.txt", "to be deleted\n"}});
    ASSERT_TRUE(killed_in_the_write([&] { (void)pull(); }));
    ASSERT_EQ(read_file(repo.worktree() / "went.txt"), "to be deleted\n") << "the write had not put it in place";
    ASSERT_TRUE(fs::exists(repo.worktree() / "gone.txt")) << "the write had removed it";
    fs::rename(repo.worktree() / "gone.txt", repo.worktree() / "went.txt");
    testing_support::LogCapture logs;

    const tolvane_git::ProjectGit git{repo.workspace().gitdir(), repo.workspace().folder()};
    ASSERT_TRUE(sessions::undo_interrupted_merge_write(git, repo.worktree(), "S"));

    EXPECT_EQ(read_file(repo.worktree() / "went.txt"), "to be deleted\n");
    EXPECT_FALSE(fs::exists(repo.worktree() / "gone.txt")) << "the agent's rename was made a copy";
    EXPECT_EQ(read_file(repo.worktree() / "a.txt"), "a, first\n");
    EXPECT_FALSE(fs::exists(repo.worktree() / "x.txt"));
    EXPECT_FALSE(fs::exists(repo.worktree() / "sub" / "y.txt"));
    EXPECT_TRUE(logs.contains("Put back the files an interrupted update of 'S' had written; left as they are: "
                              "gone.txt went.txt"));
}

// On a folder that does not tell upper from lower case (exFAT through FUSE), a merge write killed
// once it had put its new file in place, then the agent renamed that file in letter case only: the
// folder still answers the old spelling with that file, bytes and all, but the entry is the
// agent's now and stays under its new name; what the write had not reached stays as it was.
TEST(KilledMergeWriteOnACaseFoldingFolder, AWrittenFileTheAgentRenamedInCaseOnlyStays) {
    testing_support::TempDir parent;
    std::string why;
    const auto exfat = testing_support::CaseFoldingFolder::mount(parent.path(), why);
    if (!exfat) GTEST_SKIP() << why;
    checkpoint_fixture::Workspace ws;
    write_file(ws.folder() / "a.txt", "a, first\n");
    write_file(ws.folder() / "gone.txt", "to be deleted\n");
    ws.commit_folder("Sync folder state");
    const fs::path worktree = exfat->root() / "session";
    ws.git_dir({"worktree", "add", "-q", "-b", "session/x", worktree.string(), "main"});
    write_file(worktree / "mine.txt", "the session's\n");
    const std::string head = ws.commit_all(worktree, "session work");
    write_file(ws.folder() / "a.txt", "a, second\n");
    write_file(ws.folder() / "Notes.txt", "the folder's notes\n");
    fs::remove(ws.folder() / "gone.txt");
    const std::string target = ws.commit_folder("Sync folder state");
    const tolvane_git::ProjectGit git{ws.gitdir(), ws.folder()};

    ASSERT_TRUE(killed_in_the_write(
        [&] { (void)sessions::merge_into_session(git, worktree, target, head, "Updated from Published Workspace"); },
        "a.txt"));
    ASSERT_EQ(read_file(worktree / "Notes.txt"), "the folder's notes\n") << "the write had not put it in place";
    fs::rename(worktree / "Notes.txt", worktree / "notes.txt");
    testing_support::LogCapture logs;

    ASSERT_TRUE(sessions::undo_interrupted_merge_write(git, worktree, "S"));

    std::vector<std::string> listed;
    for (const auto& entry : fs::directory_iterator(worktree)) listed.push_back(entry.path().filename().string());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{".git", "a.txt", "gone.txt", "mine.txt", "notes.txt"}));
    EXPECT_EQ(read_file(worktree / "notes.txt"), "the folder's notes\n");
    EXPECT_EQ(read_file(worktree / "a.txt"), "a, first\n");
    EXPECT_TRUE(logs.contains("Put back the files an interrupted update of 'S' had written; left as they are: "
                              "Notes.txt"));
}

// A file of the session's HEAD that the agent removed or renamed after its edits were committed
// (while an operation ran: the Save's fold-back comes after the folder's write) is an edit too:
// the merge does not write it back, which would undo the removal or turn the rename into a copy.
// It stops there, naming the path, and nothing of it is written.
TEST_F(MergeWriteTest, AFileTheAgentRemovedOrRenamedSinceItsHeadIsNotWrittenBack) {
    struct Case {
        const char* name;
        const char* renamed_to;  // nullptr: removed
    };
    const std::string tree = repo.workspace().git_dir({"merge-tree", "--write-tree", head_before, target});
    const std::string merge = repo.workspace().git_dir({"-c", "user.name=T", "-c", "user.email=t@example.invalid",
                                                        "commit-tree", tree, "-p", head_before, "-p", target, "-m",
                                                        "Updated from Published Workspace"});
    const tolvane_git::ProjectGit git{repo.workspace().gitdir(), repo.workspace().folder()};
    for (const Case c : {Case{"removed", nullptr}, Case{"renamed", "a-moved.txt"}}) {
        SCOPED_TRACE(c.name);
        if (c.renamed_to) {
            fs::rename(repo.worktree() / "a.txt", repo.worktree() / c.renamed_to);
        } else {
            fs::remove(repo.worktree() / "a.txt");
        }
        auto written = sessions::write_merge_into_session(git, repo.worktree(), head_before, merge,
                                                          "Updated from Published Workspace");
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().kind, sessions::SessionMergeFailure::Kind::changed_meanwhile);
        EXPECT_EQ(written.error().paths, std::vector<std::string>{"a.txt"});
        EXPECT_TRUE(written.error().undone);
        EXPECT_EQ(head(), head_before);
        EXPECT_FALSE(fs::exists(repo.worktree() / "a.txt"));
        EXPECT_FALSE(fs::exists(repo.worktree() / "x.txt"));
        EXPECT_FALSE(fs::exists(repo.worktree() / "sub"));
        EXPECT_TRUE(fs::exists(repo.worktree() / "gone.txt"));
        EXPECT_FALSE(fs::exists(own_folder() / "tolvane-merge-write"));
        if (c.renamed_to) {
            EXPECT_EQ(read_file(repo.worktree() / c.renamed_to), "a, first\n");
            fs::rename(repo.worktree() / c.renamed_to, repo.worktree() / "a.txt");
        } else {
            write_file(repo.worktree() / "a.txt", "a, first\n");
        }
    }
}

// The same edits in the few system calls between the write's last look at a file and the step that
// replaces it: a file removed then is not made again where nothing stands, and a file whose folder
// was renamed then is not replaced in the folder's new place. The write stops there, naming the
// path, and puts back what it wrote.
TEST_F(MergeWriteTest, AFileRemovedOrAFolderRenamedPastTheLastLookIsNotWrittenOver) {
    folder_commit(repo, {{"lib/z.txt", "z, first\n"}});
    auto pulled = pull();
    ASSERT_TRUE(pulled) << pulled.error();
    const std::string head_b = head();
    const std::string next = folder_commit(repo, {{"lib/z.txt", "z, second\n"}, {"b.txt", "b\n"}});
    const std::string tree = repo.workspace().git_dir({"merge-tree", "--write-tree", head_b, next});
    const std::string merge = repo.workspace().git_dir({"-c", "user.name=T", "-c", "user.email=t@example.invalid",
                                                        "commit-tree", tree, "-p", head_b, "-p", next, "-m",
                                                        "Updated from Published Workspace"});
    const tolvane_git::ProjectGit git{repo.workspace().gitdir(), repo.workspace().folder()};
    struct Case {
        const char* name;
        bool folder_renamed;  // else the file removed
    };
    for (const Case c : {Case{"the file removed", false}, Case{"its folder renamed", true}}) {
        SCOPED_TRACE(c.name);
        bool edited = false;
        testing_support::HookOverride<void(const platform::Fd&, const std::string&)> agent(
            platform::past_last_check, [&](const platform::Fd&, const std::string& name) {
                if (name != "z.txt" || edited) return;
                edited = true;
                if (c.folder_renamed) {
                    fs::rename(repo.worktree() / "lib", repo.worktree() / "lib-moved");
                } else {
                    fs::remove(repo.worktree() / "lib" / "z.txt");
                }
            });
        auto written = sessions::write_merge_into_session(git, repo.worktree(), head_b, merge,
                                                          "Updated from Published Workspace");
        ASSERT_TRUE(edited);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().kind, sessions::SessionMergeFailure::Kind::changed_meanwhile);
        EXPECT_EQ(written.error().paths, std::vector<std::string>{"lib/z.txt"});
        EXPECT_TRUE(written.error().undone);
        EXPECT_EQ(head(), head_b);
        EXPECT_FALSE(fs::exists(repo.worktree() / "b.txt"));
        EXPECT_FALSE(fs::exists(own_folder() / "tolvane-merge-write"));
        if (c.folder_renamed) {
            EXPECT_FALSE(fs::exists(repo.worktree() / "lib"));
            EXPECT_EQ(read_file(repo.worktree() / "lib-moved" / "z.txt"), "z, first\n");
            EXPECT_EQ(checkpoint_fixture::visible_state(repo.worktree() / "lib-moved", true).size(), 1u);
            fs::rename(repo.worktree() / "lib-moved", repo.worktree() / "lib");
        } else {
            EXPECT_FALSE(fs::exists(repo.worktree() / "lib" / "z.txt"));
            write_file(repo.worktree() / "lib" / "z.txt", "z, first\n");
        }
    }
}

// The agent writes, right past the write's last look at it, exactly what the update would write
// there (a new file, or the new version of a changed one): the write stops at it, and the put-back
// leaves it as the agent made it, though it reads as the update's own: the update never put it there.
TEST_F(MergeWriteTest, AnEditPastTheLastLookThatHoldsTheUpdatesVersionIsKept) {
    const struct {
        const char* path;
        const char* name;  // as the hook names it
        const char* bytes;
    } cases[] = {{"x.txt", "x.txt", "x\n"}, {"a.txt", "a.txt", "a, second\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        bool edited = false;
        testing_support::HookOverride<void(const platform::Fd&, const std::string&)> agent(
            platform::past_last_check, [&](const platform::Fd&, const std::string& name) {
                if (name != c.name || edited) return;
                edited = true;
                write_file(repo.worktree() / c.path, c.bytes);
            });
        auto outcome = pull();
        ASSERT_TRUE(edited);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), std::string("Couldn't pull folder changes into 'S': ") + c.path +
                                       " changed in the session while the update was writing, so Tolvane put the "
                                       "update back and kept that change. Update again to bring in the folder's "
                                       "changes.");
        EXPECT_EQ(head(), head_before);
        ASSERT_TRUE(fs::exists(repo.worktree() / c.path)) << "the agent's " << c.path << " is gone";
        EXPECT_EQ(read_file(repo.worktree() / c.path), c.bytes);
        // Back as before for the next case.
        if (std::string(c.path) == "x.txt") {
            fs::remove(repo.worktree() / c.path);
        } else {
            write_file(repo.worktree() / c.path, "a, first\n");
        }
        expect_as_before();
    }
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


// A merge that brings the session nothing new (the fold-back of a Save whose folder had not changed
// since the session last took it) leaves an index that already is the merge's tree as it is:
// nothing of it read through libgit2 or written again. Every other index goes through the refresh
// as before. Either way, the refresh run again afterwards changes no entry: the shortcut leaves
// what the refresh would have made.
TEST(MergeWriteIndex, AMergeThatWritesNothingLeavesAnIndexThatIsItsTreeUntouched) {
    struct Case {
        const char* name;
        std::function<void(const session_fixture::FolderAndSession&)> prepare;
        bool untouched;
    };
    const std::vector<Case> cases{
        {"as the turn's commit left it", [](const auto&) {}, true},
        {"its cache of trees not whole",
         [](const auto& f) {
             f.session_git({"update-index", "--assume-unchanged", "a.txt"});
             f.session_git({"update-index", "--no-assume-unchanged", "a.txt"});
         },
         false},
        {"a staged file",
         [](const auto& f) {
             write_file(f.worktree / "staged.txt", "staged\n");
             f.session_git({"add", "staged.txt"});
         },
         false},
        {"an entry added with intent to add",
         [](const auto& f) {
             write_file(f.worktree / "later.txt", "later\n");
             f.session_git({"add", "-N", "later.txt"});
         },
         false},
        {"a skip-worktree entry", [](const auto& f) { f.session_git({"update-index", "--skip-worktree", "sub/b.txt"}); },
         false},
        {"names that ignore case", [](const auto& f) { f.session_git({"config", "core.ignorecase", "true"}); }, false},
        {"index version 4", [](const auto& f) { f.session_git({"update-index", "--index-version", "4"}); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session_fixture::FolderAndSession f(session_fixture::Files{{"a.txt", "a\n"}, {"sub/b.txt", "b\n"}});
        f.fork();
        write_file(f.worktree / "a.txt", "a, the session's\n");
        const std::string head = f.turn();
        // `main` takes the session's work, as the Save's merge does: its tree is the session's.
        const std::string published = f.ws.git_dir({"-c", "user.name=T", "-c", "user.email=t@example.invalid",
                                                     "commit-tree", head + "^{tree}", "-p", f.ws.main_tip(), "-p",
                                                     head, "-m", "Merge session: Fix"});
        f.ws.git_dir({"update-ref", "refs/heads/main", published});
        c.prepare(f);
        const fs::path index = fs::path(f.session_git({"rev-parse", "--absolute-git-dir"})) / "index";
        const auto listing = [&] {
            return f.session_git({"ls-files", "-s", "--debug"}) + "\n" + f.session_git({"ls-files", "-v"});
        };
        struct stat before {};
        ASSERT_EQ(::stat(index.c_str(), &before), 0);
        const std::string entries_before = listing();

        auto merged = sessions::merge_into_session(f.folder_git(), f.worktree, "refs/heads/main", head,
                                                   "Saved to Published Workspace");
        ASSERT_TRUE(merged.ok()) << merged.error().error;
        ASSERT_TRUE(std::holds_alternative<sessions::session_merge::Merged>(*merged));
        EXPECT_EQ(f.session_git({"log", "-1", "--format=%s", "HEAD"}), "Saved to Published Workspace");
        struct stat after {};
        ASSERT_EQ(::stat(index.c_str(), &after), 0);
        const bool same_file = before.st_ino == after.st_ino && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
                               before.st_mtim.tv_nsec == after.st_mtim.tv_nsec && before.st_size == after.st_size;
        EXPECT_EQ(same_file, c.untouched);
        if (c.untouched) {
            EXPECT_EQ(listing(), entries_before);
        }
        const std::string entries = listing();
        ASSERT_TRUE(checkpoint::refresh_index_to(f.ws.gitdir(), f.worktree, "HEAD", {}).ok());
        EXPECT_EQ(listing(), entries);
    }
}

}  // namespace merge_write_test
}  // namespace
