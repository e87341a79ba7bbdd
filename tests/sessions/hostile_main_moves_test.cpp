// The other ways the app moves `main` than a folder snapshot and a Save's publish: a checkpoint of
// the user's folder (the folder's HEAD names `main`), a discard there, which records the present
// state and then its "Reverted" onto `main`, and a restore there, which moves `main` back. A
// session worktree the agent's own git put on `main` must keep its HEAD where its index and files
// are through them too, and past a HEAD lock a killed git left, or its next `git commit -a`
// records onto `main` the undoing of what `main` gained (the user's new file deleted).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "checkpoint/discard.h"
#include "checkpoint/restore.h"
#include "checkpoint/setup.h"
#include "sessions/folder_and_session.h"
#include "support/files.h"
#include "support/hook_override.h"

namespace {
namespace hostile_main_moves_test {

namespace fs = std::filesystem;
using session_fixture::FolderAndSession;
using session_fixture::Files;
using testing_support::write_file;

std::string main_git(const FolderAndSession& f, std::vector<std::string> args) {
    args.insert(args.begin(), {"--git-dir", f.ws.gitdir().string()});
    return checkpoint_fixture::must_git(args);
}

struct Mover {
    const char* name;
    // Brings "new.txt" (already in the folder) onto `main` the way the app does; `checkpoint` is
    // the folder's snapshot that changed "a.txt".
    std::function<void(FolderAndSession&, const std::string& checkpoint)> move_main;
};

const std::vector<Mover>& movers() {
    static const std::vector<Mover> all = {
        {"a checkpoint of the folder",
         [](FolderAndSession& f, const std::string&) {
             auto made = checkpoint::take_checkpoint(f.ws.folder().string(), f.ws.gitdir(), {}, "turn in the folder");
             ASSERT_TRUE(made.ok()) << made.error();
             ASSERT_TRUE(made->checkpoint.has_value());
         }},
        {"a discard in the folder",
         [](FolderAndSession& f, const std::string& checkpoint) {
             auto discarded = checkpoint::discard_file(f.ws.gitdir(), f.ws.folder().string(), checkpoint, "a.txt");
             ASSERT_TRUE(discarded.ok()) << discarded.error();
         }},
    };
    return all;
}

TEST(HostileMainMoves, AWorktreeTheAgentPutOnMainKeepsItsHeadThroughEveryMoveOfMain) {
    for (const Mover& mover : movers()) {
        SCOPED_TRACE(mover.name);
        FolderAndSession f(Files{{"a.txt", "one\n"}});
        f.fork();
        write_file(f.ws.folder() / "a.txt", "two\n");
        f.snapshot();
        const std::string checkpoint = main_git(f, {"rev-parse", "main"});
        f.session_git({"checkout", "-q", "main"});
        const std::string was = f.session_git({"rev-parse", "HEAD"});
        ASSERT_EQ(was, checkpoint);

        write_file(f.ws.folder() / "new.txt", "the user's new file\n");
        mover.move_main(f, checkpoint);
        ASSERT_EQ(main_git(f, {"show", "main:new.txt"}), "the user's new file");
        EXPECT_EQ(f.session_git({"rev-parse", "HEAD"}), was);
        EXPECT_EQ(f.session_git({"status", "--porcelain"}), "");

        write_file(f.worktree / "b.txt", "made by the agent\n");
        f.session_git({"add", "b.txt"});
        f.session_git({"-c", "user.name=Agent", "-c", "user.email=agent@example.invalid", "commit", "-q", "-a", "-m",
                       "agent: add b"});
        EXPECT_EQ(f.session_git({"diff", "--name-status", "HEAD^", "HEAD"}), "A\tb.txt");
        EXPECT_EQ(main_git(f, {"show", "main:new.txt"}), "the user's new file");
    }
}

// A git killed while it held the worktree's HEAD lock (its `git commit` stopped during the ref
// update) leaves "HEAD.lock" with no process left to own it. The app's move of `main` must not go
// on past it with the HEAD still on `main`: git's own refusal tells the agent to remove that file,
// and its next `git commit -a` then records the undoing of the user's new file onto `main`.
TEST(HostileMainMoves, AnOrphanedHeadLockOfTheWorktreeIsSweptAndItsHeadDetached) {
    FolderAndSession f(Files{{"a.txt", "one\n"}});
    f.fork();
    f.session_git({"checkout", "-q", "main"});
    const std::string was = f.session_git({"rev-parse", "HEAD"});
    const fs::path own(f.session_git({"rev-parse", "--absolute-git-dir"}));
    write_file(own / "HEAD.lock", was + "\n");

    write_file(f.ws.folder() / "new.txt", "the user's new file\n");
    f.snapshot();
    ASSERT_EQ(main_git(f, {"show", "main:new.txt"}), "the user's new file");
    EXPECT_EQ(f.session_git({"rev-parse", "HEAD"}), was);
    EXPECT_EQ(f.session_git({"status", "--porcelain"}), "");
    EXPECT_FALSE(fs::exists(own / "HEAD.lock"));
}

// A restore of the user's folder records the folder onto `main` (which detaches such a HEAD), then
// writes file after file, then moves `main` back to the checkpoint. The agent's own git may put its
// worktree on `main` while those writes go on: the move back must detach it too, or its next
// `git commit -a` records, onto `main`, the bringing back of everything the restore undid.
TEST(HostileMainMoves, AWorktreeTheAgentPutOnMainWhileTheFolderIsRestoredKeepsItsHead) {
    FolderAndSession f(Files{{"a.txt", "one\n"}});
    f.fork();
    const std::string checkpoint = main_git(f, {"rev-parse", "main"});
    write_file(f.ws.folder() / "a.txt", "two\n");
    write_file(f.ws.folder() / "new.txt", "the user's new file\n");
    f.snapshot();

    std::string was;
    testing_support::HookOverride<void(std::string_view)> agent(checkpoint::on_restore_write, [&](std::string_view) {
        if (!was.empty()) return;
        f.session_git({"checkout", "-q", "main"});
        was = f.session_git({"rev-parse", "HEAD"});
    });
    auto restored = checkpoint::restore_checkpoint(f.ws.gitdir(), f.ws.folder().string(), checkpoint);
    ASSERT_TRUE(restored.ok()) << restored.error();
    ASSERT_FALSE(was.empty());
    ASSERT_EQ(main_git(f, {"rev-parse", "main"}), checkpoint);
    EXPECT_EQ(f.session_git({"rev-parse", "HEAD"}), was);
    EXPECT_EQ(f.session_git({"status", "--porcelain"}), "");

    write_file(f.worktree / "b.txt", "made by the agent\n");
    f.session_git({"add", "b.txt"});
    f.session_git({"-c", "user.name=Agent", "-c", "user.email=agent@example.invalid", "commit", "-q", "-a", "-m",
                   "agent: add b"});
    EXPECT_EQ(f.session_git({"diff", "--name-status", "HEAD^", "HEAD"}), "A\tb.txt");
    EXPECT_EQ(main_git(f, {"rev-parse", "main"}), checkpoint);
}

}  // namespace hostile_main_moves_test
}  // namespace
