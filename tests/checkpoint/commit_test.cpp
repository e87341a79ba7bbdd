// Checkpoint commits and "Drafts" commits of real session worktrees and folders, checked with git.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "checkpoint/commit.h"
#include "checkpoint/discard.h"
#include "checkpoint/fixture.h"
#include "checkpoint/snapshot.h"
#include "checkpoint/snapshot_helpers.h"
#include "checkpoint/tree_blobs.h"
#include "checkpoint/index_ahead.h"
#include "checkpoint/repo.h"
#include "checkpoint/restore.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "support/few_descriptors.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace {

using namespace checkpoint;
using checkpoint_fixture::must_git;
using checkpoint_fixture::Workspace;
namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

// The short name suits git log, while branch_tip and the update-ref call put refs/heads/ before it
// to address the full ref.
constexpr const char* BRANCH = "session/x-abc123";

// A session worktree holding `edit.txt`, `gone.txt` and `same.txt`, committed.
struct SessionWithFiles {
    Workspace ws;
    fs::path worktree;
    // Each file has a part: edit.txt and gone.txt are there to be changed and deleted, and
    // same.txt is never touched, so a result that lists it has counted an unchanged file.
    SessionWithFiles() {
        worktree = ws.add_session("x-abc123");
        write_file(worktree / "edit.txt", "one\n");
        write_file(worktree / "gone.txt", "bye\n");
        write_file(worktree / "same.txt", "same\n");
        ws.commit_all(worktree, "start");
    }
    // on_walk_path outlives a test, and the lambdas set on it hold references to a test's locals.
    // A failed ASSERT leaves the test early, so the hook is cleared here as well, before the next
    // test walks anything.
    ~SessionWithFiles() { on_walk_path.reset(); }
    // Makes exactly one change of each kind, so the expected counts are one, one and one, and
    // three files in all.
    void edit_new_and_delete() {
        write_file(worktree / "edit.txt", "two\n");
        write_file(worktree / "new.txt", "hello\n");
        fs::remove(worktree / "gone.txt");
    }
    // Reads the ref through the repository and not through the worktree's HEAD, so it still
    // answers after the session folder is deleted and shows the branch itself even if HEAD stands
    // elsewhere.
    std::string branch_tip() const { return ws.git_dir({"rev-parse", std::string("refs/heads/") + BRANCH}); }
};

TEST(CheckpointCommit, OneEditedNewAndDeletedFileMakeOneCommitWithTheTrailer) {
    SessionWithFiles s;
    const std::string before = s.branch_tip();
    const std::string main_before = s.ws.main_tip();
    s.edit_new_and_delete();
    auto made = create_checkpoint(s.worktree.native(), s.ws.gitdir(), {}, "Changes");
    ASSERT_TRUE(made.ok()) << made.error();
    ASSERT_TRUE(made->checkpoint);
    EXPECT_FALSE(made->over_budget);
    const Checkpoint& c = *made->checkpoint;
    EXPECT_EQ(c.file_count, 3u);
    // The first count is of new files: the test of the user's folder adds a single file and
    // expects {1, 0, 0}.
    EXPECT_EQ(c.changes, (ChangeCounts{1, 1, 1}));
    // Compared as sets, so the order in which the files are listed is left open; file_count above
    // rules out duplicates that a set would hide.
    EXPECT_EQ(std::set<std::string>(c.files.begin(), c.files.end()),
              (std::set<std::string>{"edit.txt", "gone.txt", "new.txt"}));
    EXPECT_EQ(c.message, "Changes");
    EXPECT_EQ(c.kind, "turn");
    EXPECT_FALSE(c.is_saved);
    EXPECT_GT(c.timestamp, 1'700'000'000u);

    const std::string tip = s.branch_tip();
    // The id is the first eight hex digits of the new tip, and the next check shows that the old
    // tip is its parent, so one commit was added and no more.
    EXPECT_EQ(c.id, tip.substr(0, 8));
    EXPECT_EQ(s.ws.git_dir({"rev-parse", tip + "^"}), before);
    const std::string body = must_git({"log", "-1", "--format=%B", BRANCH}, s.worktree);
    EXPECT_EQ(body, "Changes\n\nFiles: 3");
    EXPECT_EQ(must_git({"log", "-1", "--format=%an <%ae>|%cn <%ce>", BRANCH}, s.worktree),
              "Tolvane Desktop <noreply@tolvane.invalid>|Tolvane Desktop <noreply@tolvane.invalid>");
    // An empty status means that HEAD, the index and the work tree agree. Had the branch moved
    // while the index kept the old entries, the three files would show up here as changes.
    EXPECT_EQ(must_git({"status", "--porcelain"}, s.worktree), "");
    EXPECT_EQ(s.ws.main_tip(), main_before);

    // Nothing changed since: no commit, no ref moved.
    auto again = create_checkpoint(s.worktree.native(), s.ws.gitdir(), {"edit.txt"}, "Changes");
    // This call names edit.txt in its list although the file equals the tip: being named does not
    // make a commit. Success with an empty checkpoint is the answer for "nothing to record",
    // distinct from a failure and from over_budget.
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_FALSE(again->checkpoint);
    EXPECT_FALSE(again->over_budget);
    EXPECT_EQ(s.branch_tip(), tip);
}

TEST(CheckpointCommit, TheMessageDecidesTheKind) {
    SessionWithFiles s;
    write_file(s.worktree / "edit.txt", "saved\n");
    auto made = create_checkpoint(s.worktree.native(), s.ws.gitdir(), {}, "Saved to Published Workspace");
    ASSERT_TRUE(made.ok()) << made.error();
    ASSERT_TRUE(made->checkpoint);
    // The same kind of edit under the message "Changes" is a "turn" in the test above, so the
    // difference comes from the text passed in and not from the files.
    EXPECT_EQ(made->checkpoint->kind, "save");
    EXPECT_EQ(made->checkpoint->files, std::vector<std::string>{"edit.txt"});
}

// Another writer of the branch (the agent's own git) never loses its commit: the checkpoint walks
// again after it and goes on top.
TEST(CheckpointCommit, ABranchMovedDuringTheSnapshotKeepsTheOtherCommitAndGoesOnTopOfIt) {
    SessionWithFiles s;
    s.edit_new_and_delete();
    const std::string before = s.branch_tip();
    std::string other;
    // The hook runs once for each path offered, possibly off this thread, so the exchange lets the
    // first call alone move the branch. A second move would fail anyway, because update-ref is
    // given the old tip it expects.
    std::atomic<bool> moved{false};
    on_walk_path.set([&](std::string_view) {
        if (moved.exchange(true)) return;
        // The other commit reuses the old tip's tree, so only the history differs and the three
        // changes in the work tree are still there to be recorded on top of it.
        const std::string tree = s.ws.git_dir({"rev-parse", before + "^{tree}"});
        // commit-tree writes just the commit object and touches neither the index nor the work
        // tree. The ref moves in the separate update-ref below, which succeeds only while the
        // branch still stands at the tip read before the checkpoint.
        other = s.ws.git_dir({"-c", "user.name=Other", "-c", "user.email=o@example.invalid", "commit-tree", tree, "-p",
                              before, "-m", "another writer"});
        s.ws.git_dir({"update-ref", std::string("refs/heads/") + BRANCH, other, before});
    });
    auto made = create_checkpoint(s.worktree.native(), s.ws.gitdir(), {}, "Changes");
    on_walk_path.reset();
    // If the hook never ran, `other` would be empty and the test would not have exercised a moved
    // branch at all.
    ASSERT_TRUE(moved.load()) << "the walk offered no path";
    ASSERT_TRUE(made.ok()) << made.error();
    ASSERT_TRUE(made->checkpoint);
    EXPECT_EQ(s.ws.git_dir({"rev-parse", s.branch_tip() + "^"}), other);
    EXPECT_EQ(s.ws.git_dir({"log", "-1", "--format=%s", s.branch_tip()}), "Changes");
}

// A folder that was not there to begin with passes silently; the next test has the folder vanish
// after the walk has begun, and that case does leave a line in the log.
TEST(CheckpointCommit, AMissingWorkTreeIsNoCheckpointAndNoLogLine) {
    SessionWithFiles s;
    testing_support::LogCapture log;
    auto made = create_checkpoint((s.ws.root() / "no-such-folder").native(), s.ws.gitdir(), {}, "Changes");
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_FALSE(made->checkpoint);
    EXPECT_FALSE(made->over_budget);
    EXPECT_FALSE(log.contains("checkpoint skipped"));
}

TEST(CheckpointCommit, AWorkTreeDeletedDuringTheWalkIsNoCheckpointWithADebugLine) {
    SessionWithFiles s;
    s.edit_new_and_delete();
    const std::string before = s.branch_tip();
    std::atomic<bool> removed{false};
    on_walk_path.set([&](std::string_view) {
        if (removed.exchange(true)) return;
        // The folder goes at the first path offered, so the snapshot has already started and has
        // to tell a vanished work tree from one whose files were all deleted. Taken for the
        // latter, it would commit the deletion of everything.
        fs::remove_all(s.worktree);
    });
    testing_support::LogCapture log;
    auto made = create_checkpoint(s.worktree.native(), s.ws.gitdir(), {}, "Changes");
    on_walk_path.reset();
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_FALSE(made->checkpoint);
    EXPECT_FALSE(made->over_budget);
    EXPECT_TRUE(log.contains("checkpoint skipped \u2014 worktree vanished mid-snapshot: " + s.worktree.native()));
    EXPECT_EQ(s.branch_tip(), before);
    // The repository still has the worktree registered though its folder is gone; prune drops that
    // entry.
    s.ws.git_dir({"worktree", "prune"});
}

TEST(CheckpointCommit, TheUsersFolderCommitsOntoMain) {
    Workspace ws;
    const std::string before = ws.main_tip();
    write_file(ws.folder() / "a.txt", "a\n");
    auto made = create_checkpoint(ws.folder().native(), ws.gitdir(), {}, "Saved session: demo");
    ASSERT_TRUE(made.ok()) << made.error();
    ASSERT_TRUE(made->checkpoint);
    EXPECT_EQ(made->checkpoint->kind, "save");
    EXPECT_EQ(made->checkpoint->changes, (ChangeCounts{1, 0, 0}));
    const std::string tip = ws.main_tip();
    EXPECT_EQ(made->checkpoint->id, tip.substr(0, 8));
    EXPECT_EQ(ws.git_dir({"rev-parse", "main^"}), before);
    EXPECT_EQ(ws.git_dir({"log", "-1", "--format=%B", "main"}), "Saved session: demo\n\nFiles: 1");
}

TEST(CheckpointCommit, AnUnbornHeadWalksThenIsNotOnABranch) {
    Workspace ws;
    // HEAD now names a branch that has no commit, so there is neither a tip to compare with nor a
    // parent to commit onto.
    ws.git_dir({"symbolic-ref", "HEAD", "refs/heads/unborn"});
    write_file(ws.folder() / "a.txt", "a\n");
    auto made = create_checkpoint(ws.folder().native(), ws.gitdir(), {"a.txt"}, "Changes");
    // Put back before the assertions, so that HEAD is on main again even when one of them ends the
    // test.
    ws.git_dir({"symbolic-ref", "HEAD", "refs/heads/main"});
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), "Repository HEAD is not on a branch");
}

TEST(CheckpointCommit, AnUnregisteredSessionFolderFailsWithOpenReposText) {
    SessionWithFiles s;
    // Removes the repository's side of the registration while the session folder and its files
    // stay, so the failure is about the missing record and not about a missing work tree.
    fs::remove_all(s.ws.gitdir() / "worktrees");
    auto made = create_checkpoint(s.worktree.native(), s.ws.gitdir(), {}, "Changes");
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(),
              "Session worktree is not a registered worktree of its project gitdir: " + s.worktree.native());
}

TEST(CheckpointCommit, AWorkTreeOverTheBudgetIsNoCommitAndSaysSo) {
    SessionWithFiles s;
    const std::string before = s.branch_tip();
    // 51 folders of 1000 files make 51,000 new files beside the three committed ones. Going over
    // the budget is a successful call with over_budget set and no checkpoint, so a caller has to
    // look at the flag to tell it from "nothing changed".
    for (int d = 0; d < 51; ++d) {
        const fs::path dir = s.worktree / ("d" + std::to_string(d));
        fs::create_directories(dir);
        for (int f = 0; f < 1000; ++f) std::ofstream(dir / std::to_string(f)) << f;
    }
    auto made = create_checkpoint(s.worktree.native(), s.ws.gitdir(), {}, "Changes");
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_FALSE(made->checkpoint);
    EXPECT_TRUE(made->over_budget);
    EXPECT_EQ(s.branch_tip(), before);
}

// Where the agent's own git put HEAD decides where a checkpoint may go: onto the session's own
// branch (as the window holding the session records it; with no window, any session branch) or a
// detached HEAD. On `main`, another session's branch or a branch the agent made, the checkpoint
// and the safety commit of a restore or a discard are refused with the HEAD check's text and no
// ref moves; committed there, the turn went into `main` as the user's folder, or another history.
// With nothing to record there is no commit and no refusal.
TEST(CheckpointCommit, ASessionsChangesGoOnlyOntoItsOwnHistory) {
    enum class Expect { refused, committed, nothing };
    struct Case {
        const char* name;
        std::vector<std::string> move_head;  // git in the worktree
        bool held_by_a_window;
        bool edits;
        Expect expect;
    };
    // {"status"} is a command that leaves HEAD where it is. The other session's branch needs
    // --ignore-other-worktrees because git refuses to check out a branch that another worktree
    // already has checked out.
    const Case cases[] = {
        {"HEAD on main", {"checkout", "-q", "main"}, true, true, Expect::refused},
        {"HEAD on another session's branch", {"checkout", "-q", "--ignore-other-worktrees", "session/y-def456"}, true,
         true, Expect::refused},
        {"HEAD on a branch the agent made", {"checkout", "-q", "-b", "feature"}, true, true, Expect::refused},
        {"HEAD on main, no window holds the session", {"checkout", "-q", "main"}, false, true, Expect::refused},
        {"HEAD on a branch the agent made, no window holds the session", {"checkout", "-q", "-b", "feature"}, false,
         true, Expect::refused},
        {"HEAD on main, nothing to record", {"checkout", "-q", "main"}, true, false, Expect::nothing},
        {"HEAD on its own branch", {"status"}, true, true, Expect::committed},
        {"HEAD on its own branch, no window holds the session", {"status"}, false, true, Expect::committed},
        {"HEAD detached", {"checkout", "-q", "--detach"}, true, true, Expect::committed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Workspace ws;
        // Committed to the user's folder before the sessions are added, so a.txt is already
        // tracked in them and the later edit changes a known file.
        write_file(ws.folder() / "a.txt", "a\n");
        auto folder = create_checkpoint(ws.folder().native(), ws.gitdir(), {}, "Sync folder state");
        ASSERT_TRUE(folder.ok()) << folder.error();
        const fs::path worktree = ws.add_session("x-abc123");
        const fs::path other = ws.add_session("y-def456");
        if (c.held_by_a_window) {
            ws.open_window("main", {worktree, other});
            // The guard lives to the end of this block, so the lock is released before
            // create_checkpoint runs. The name set here is the one the refusal must quote.
            auto windows = tolvane::managed::get<tolvane::AppState>().windows.lock();
            (*windows)["main"].sessions.front().name = "Fix";
        } else {
            // The app state is shared by the whole process, so windows opened by an earlier case
            // would still hold a session of the same name; clearing them is what makes this a case
            // without a window.
            tolvane::managed::get<tolvane::AppState>().windows.lock()->clear();
        }
        must_git(c.move_head, worktree);
        // Taken after HEAD was moved, since "checkout -b feature" itself adds a ref. for-each-ref
        // lists every ref with its object, so comparing the text later catches a ref moved,
        // created or deleted.
        const std::string head_before = must_git({"rev-parse", "HEAD"}, worktree);
        const std::string refs_before = ws.git_dir({"for-each-ref"});
        const std::string main_before = ws.main_tip();
        if (c.edits) write_file(worktree / "a.txt", "the agent's\n");

        auto made = create_checkpoint(worktree.native(), ws.gitdir(), {}, "Changes");
        // The refusal names the session as its window does, here "Fix", and falls back to the
        // worktree's folder name when no window holds it.
        const std::string refusal = "'" + std::string(c.held_by_a_window ? "Fix" : worktree.filename().string()) +
                                    "' is working outside its own history (it has uncommitted changes); Tolvane left "
                                    "it alone";
        switch (c.expect) {
            case Expect::refused: {
                ASSERT_FALSE(made.ok());
                EXPECT_EQ(made.error(), refusal);
                auto repo = open_repo(ws.gitdir(), worktree.native());
                ASSERT_TRUE(repo.ok()) << repo.error();
                // The safety commit is called directly, on a handle opened here, to show that it
                // makes the same HEAD check itself and does not depend on create_checkpoint having
                // refused first.
                auto safety = commit_present_state(repo->get(), "Before restore");
                ASSERT_FALSE(safety.ok());
                EXPECT_EQ(safety.error(), refusal);
                EXPECT_EQ(ws.git_dir({"for-each-ref"}), refs_before);
                EXPECT_EQ(must_git({"rev-parse", "HEAD"}, worktree), head_before);
                break;
            }
            case Expect::nothing:
                ASSERT_TRUE(made.ok()) << made.error();
                EXPECT_FALSE(made->checkpoint);
                EXPECT_EQ(ws.git_dir({"for-each-ref"}), refs_before);
                break;
            case Expect::committed:
                ASSERT_TRUE(made.ok()) << made.error();
                ASSERT_TRUE(made->checkpoint);
                // Asked through HEAD in the worktree and not through the branch, so the same check
                // serves a detached HEAD, where no branch moves.
                EXPECT_EQ(must_git({"rev-parse", "HEAD^"}, worktree), head_before);
                EXPECT_EQ(must_git({"log", "-1", "--format=%s", "HEAD"}, worktree), "Changes");
                EXPECT_EQ(ws.main_tip(), main_before);
                break;
        }
    }
}

// With HEAD on `main` and nothing to record, the restore and the discard of a session are refused
// all the same, before anything is written: the restore would move `main` back to the checkpoint,
// the discard would write the file and then fail to record "Reverted" there.
TEST(CheckpointCommit, ARestoreOrADiscardOfASessionOnMainIsRefusedBeforeAnythingIsWritten) {
    Workspace ws;
    write_file(ws.folder() / "a.txt", "a\n");
    auto first = create_checkpoint(ws.folder().native(), ws.gitdir(), {}, "Sync folder state");
    ASSERT_TRUE(first.ok() && first->checkpoint) << (first.ok() ? "nothing committed" : first.error());
    // Gives main a second version, so restoring the first would visibly move main back, and
    // discarding the second's change would turn a.txt back into "a".
    write_file(ws.folder() / "a.txt", "a, changed\n");
    auto second = create_checkpoint(ws.folder().native(), ws.gitdir(), {}, "Sync folder state");
    ASSERT_TRUE(second.ok() && second->checkpoint) << (second.ok() ? "nothing committed" : second.error());
    const fs::path worktree = ws.add_session("x-abc123");
    ws.open_window("main", {worktree});
    tolvane::managed::get<tolvane::AppState>().windows.lock()->at("main").sessions.front().name = "Fix";
    must_git({"checkout", "-q", "main"}, worktree);
    const std::string refs_before = ws.git_dir({"for-each-ref"});
    // Both operations first try to save the present state and fail there, so they share this text
    // and differ only in the prefix.
    const std::string outside =
        "Tolvane couldn't save the current state first: 'Fix' is working outside its own history (it has uncommitted "
        "changes); Tolvane left it alone. Nothing was changed.";

    auto restored = restore_checkpoint(ws.gitdir(), worktree.native(), first->checkpoint->id);
    ASSERT_FALSE(restored.ok()) << "restored, moving main";
    EXPECT_EQ(restored.error(), "Couldn't restore: " + outside);
    auto discarded = discard_file(ws.gitdir(), worktree.native(), second->checkpoint->id, "a.txt");
    ASSERT_FALSE(discarded.ok()) << "discarded";
    EXPECT_EQ(discarded.error(), "Couldn't discard a.txt: " + outside);
    // Checked after both attempts: the file still has the second version's content, so neither the
    // restore nor the discard wrote to it.
    EXPECT_EQ(read_file(worktree / "a.txt"), "a, changed\n");
    EXPECT_EQ(ws.git_dir({"for-each-ref"}), refs_before);
}

TEST(CheckpointCommit, DraftsAreHeadWhenCleanElseAnUnreferencedCommitOnHead) {
    SessionWithFiles s;
    const std::string head = s.branch_tip();
    auto clean = draft_commit(s.worktree.native(), s.ws.gitdir());
    ASSERT_TRUE(clean.ok()) << clean.error();
    ASSERT_TRUE(*clean);
    // Two unwrappings: the first opens the result, the second the optional inside it. With no
    // changes the answer is HEAD's own id and no new commit is made.
    EXPECT_EQ(libgit::hex(**clean), head);

    s.edit_new_and_delete();
    auto drafts = draft_commit(s.worktree.native(), s.ws.gitdir());
    ASSERT_TRUE(drafts.ok()) << drafts.error();
    ASSERT_TRUE(*drafts);
    const std::string id = libgit::hex(**drafts);
    EXPECT_NE(id, head);
    EXPECT_EQ(s.ws.git_dir({"log", "-1", "--format=%s|%P", id}), "Drafts|" + head);
    EXPECT_EQ(s.branch_tip(), head);
    // The tree is the whole work tree and not just the changes: same.txt is carried over, new.txt
    // is in, and gone.txt is absent.
    EXPECT_EQ(s.ws.git_dir({"ls-tree", "--name-only", id}), "edit.txt\nnew.txt\nsame.txt");
    // No ref points at the commit, so a caller must keep the id it was given; git can collect the
    // object once nothing refers to it.
    EXPECT_EQ(s.ws.git_dir({"for-each-ref", "--points-at", id}), "");
}

// Checkpoints made with few descriptors left while another thread opens and closes a file: each
// one made follows the one before and holds every file of the session as it stands; one not made
// fails with the system's text. A HEAD that could not be read was once taken for none, and a
// snapshot that left files out, or took the work tree for a vanished one, made a checkpoint that
// deleted files or none at all, with "OK".
TEST(CheckpointCommit, WithFewDescriptorsLeftACheckpointFollowsTheLastAndHoldsEveryFileOrNamesTheShortage) {
    SessionWithFiles s;
    tree_blobs::BlobsByPath expected{{"edit.txt", "one\n"}, {"gone.txt", "bye\n"}, {"same.txt", "same\n"}};
    // Writes the file and records it in `expected` together, so the map stays the full content of
    // the session. Changes from a failed round remain in it, and the next checkpoint that succeeds
    // must hold them too.
    const auto put = [&](const std::string& path, const std::string& bytes) {
        write_file(s.worktree / path, bytes);
        expected[path] = bytes;
    };
    for (int f = 0; f < 24; ++f) put("d" + std::to_string(f % 4) + "/f" + std::to_string(f) + ".txt", "base\n");
    s.ws.commit_all(s.worktree, "more");
    // Opened while descriptors are plentiful and used only to read results back, so the check does
    // not depend on opening the repository anew in each round.
    auto repo = snapshot_helpers::open_worktree(s.worktree);
    int wrong = 0, unnamed = 0, made = 0;
    std::string wrong_at, unnamed_text;
    for (std::size_t left = 1; left <= 24; ++left) {
        for (int round = 0; round < 4; ++round) {
            const std::string at = "descriptors left " + std::to_string(left) + ", round " + std::to_string(round) + ": ";
            // n is different in each of the 96 rounds, so the edit always changes content and the
            // new file's name is always unused. With 3 left and round 2, n is 14: d2/f14.txt is
            // edited and d2/new14.txt added. Folder and file stay matched when n passes 24,
            // because 24 is a multiple of 4: n = 30 gives d2/f6.txt, and f6 was created in d2.
            const int n = static_cast<int>(left) * 4 + round;
            put("d" + std::to_string(n % 4) + "/f" + std::to_string(n % 24) + ".txt", "edit " + std::to_string(n) + "\n");
            put("d" + std::to_string(n % 4) + "/new" + std::to_string(n) + ".txt", "new\n");
            const std::string before = s.branch_tip();
            std::optional<tolvane::Result<CreateCheckpointResult>> outcome;
            checkpoint::settle_index_helper();
            {
                // The block ends the shortage before the branch is read again, since running git
                // needs descriptors of its own. `outcome` is declared outside so that it survives
                // the block.
                testing_support::FewDescriptors shortage(left);
                ASSERT_TRUE(shortage.ok());
                const testing_support::DescriptorsComeAndGo other(2000, 1000);
                outcome.emplace(create_checkpoint(s.worktree.native(), s.ws.gitdir(), {}, "Turn"));
            }
            checkpoint::settle_index_helper();
            const std::string after = s.branch_tip();
            if (!outcome->ok()) {
                if (!testing_support::names_the_shortage(outcome->error())) {
                    ++unnamed;
                    unnamed_text = at + outcome->error();
                }
                // A failure must leave the branch alone even when its text names the shortage
                // properly, so the two are counted separately.
                if (after != before) {
                    ++wrong;
                    wrong_at = at + "the branch moved though the checkpoint failed";
                }
                continue;
            }
            // Two files were changed just before the call, so a success without a checkpoint means
            // the changes were missed.
            if (!(*outcome)->checkpoint) {
                ++wrong;
                wrong_at = at + "no checkpoint for two changed files";
                continue;
            }
            ++made;
            if (s.ws.git_dir({"rev-parse", after + "^"}) != before) {
                ++wrong;
                wrong_at = at + "the checkpoint does not follow the last one";
                continue;
            }
            git_oid tip{};
            ASSERT_EQ(git_oid_fromstr(&tip, after.c_str()), 0);
            git_commit* commit = nullptr;
            ASSERT_EQ(git_commit_lookup(&commit, repo.get(), &tip), 0);
            // Takes ownership of the raw commit, which is freed at the end of each round.
            const libgit::Commit held(commit);
            if (tree_blobs::blobs_of_tree(repo.get(), *git_commit_tree_id(held.get())) != expected) {
                ++wrong;
                wrong_at = at + "the checkpoint's files are not the session's";
            }
        }
    }
    // Counted and not asserted inside the loop, so that one bad round does not hide the later
    // ones; the text kept is that of the last one.
    EXPECT_EQ(wrong, 0) << wrong_at;
    EXPECT_EQ(unnamed, 0) << unnamed_text;
    // If each attempt had failed, the checks of parent and content would never have run and the
    // test would pass without showing anything.
    EXPECT_GT(made, 0);
}

}  // namespace

