// The Pull on real repositories: a clean merge, a session that already holds the folder, a
// reviewed revision the folder moved past, text and binary conflicts, and the restore of a stranded
// pre-pull stash whose pop fails on an ignored file (which must survive, with the entry kept).
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "session_integrity/session_repo.h"
#include "sessions/cut_short_git.h"
#include "sessions/pull.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace {
namespace pull_test {

namespace fs = std::filesystem;
using integrity_fixture::SessionRepo;
using testing_support::read_file;
using testing_support::write_file;

// Commits `path` with `content` onto `main` as a folder snapshot would: the folder as work tree of
// the private repository. Answers the new tip.
std::string commit_to_main(SessionRepo& repo, const std::string& path, const std::string& content) {
    const auto& ws = repo.workspace();
    write_file(ws.folder() / path, content);
    const std::vector<std::string> base{"--git-dir", ws.gitdir().string(), "--work-tree", ws.folder().string()};
    auto with = [&](std::vector<std::string> args) {
        std::vector<std::string> all = base;
        all.insert(all.end(), args.begin(), args.end());
        return all;
    };
    checkpoint_fixture::must_git(with({"add", "--", path}));
    checkpoint_fixture::must_git(with({"commit", "-q", "-m", "Sync folder state"}));
    return ws.main_tip();
}

class PullTest : public ::testing::Test {
protected:
    SessionRepo repo;

    tolvane::Result<sessions::PullOutcome> pull(const std::optional<std::string>& reviewed = std::nullopt) {
        return sessions::pull_session(repo.target("S"), reviewed);
    }
    std::string head() const { return repo.git({"rev-parse", "HEAD"}); }
    bool merge_in_progress() const { return repo.try_git({"rev-parse", "-q", "--verify", "MERGE_HEAD"}).ok; }
};

TEST_F(PullTest, ACleanPullCommitsTheMergeWithItsMessage) {
    repo.commit_file("mine.txt", "session\n", "session work");
    const std::string target = commit_to_main(repo, "theirs.txt", "folder\n");

    auto outcome = pull(target);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(std::holds_alternative<sessions::pull_outcome::Pulled>(*outcome));
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "Updated from Published Workspace");
    EXPECT_EQ(repo.git({"rev-parse", "HEAD^2"}), target);
    EXPECT_EQ(read_file(repo.worktree() / "theirs.txt"), "folder\n");
    EXPECT_EQ(sessions::pull_result_json(*outcome).dump(), R"({"conflict":null,"home_moved":false})");
}

TEST_F(PullTest, ASessionThatHoldsTheFolderKeepsItsEditsUncommitted) {
    repo.commit_file("mine.txt", "session\n", "session work");
    const std::string before = head();
    write_file(repo.worktree() / "mine.txt", "edited, not committed\n");

    auto outcome = pull();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(std::holds_alternative<sessions::pull_outcome::Pulled>(*outcome));
    EXPECT_EQ(head(), before);
    EXPECT_EQ(repo.git({"status", "--porcelain"}), " M mine.txt");
}

TEST_F(PullTest, AReviewedRevisionTheFolderMovedPastChangesNothing) {
    const std::string reviewed = commit_to_main(repo, "one.txt", "1\n");
    commit_to_main(repo, "two.txt", "2\n");
    write_file(repo.worktree() / "draft.txt", "not committed\n");
    const std::string before = head();
    testing_support::LogCapture logs;

    auto outcome = pull(reviewed);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(std::holds_alternative<sessions::pull_outcome::HomeMoved>(*outcome));
    EXPECT_EQ(head(), before);
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "?? draft.txt");
    EXPECT_TRUE(logs.contains("Update for 'S' refused: Home has moved past the reviewed revision"));
    EXPECT_EQ(sessions::pull_result_json(*outcome).dump(), R"({"conflict":null,"home_moved":true})");
}

TEST_F(PullTest, ATextConflictIsHandedBackWithTheMergeUndone) {
    commit_to_main(repo, "a.txt", "base\n");
    ASSERT_TRUE(pull());
    repo.commit_file("a.txt", "session side\n", "session edit");
    const std::string target = commit_to_main(repo, "a.txt", "folder side\n");
    write_file(repo.worktree() / "draft.txt", "unsaved\n");

    auto outcome = pull();
    ASSERT_TRUE(outcome) << outcome.error();
    const auto* conflicts = std::get_if<sessions::pull_outcome::Conflicts>(&*outcome);
    ASSERT_NE(conflicts, nullptr);
    ASSERT_EQ(conflicts->files.size(), 1u);
    const sessions::ConflictFile& file = conflicts->files.front();
    EXPECT_EQ(file.path, "a.txt");
    EXPECT_EQ(file.session_side, "ours");
    EXPECT_EQ(file.target, target);
    EXPECT_NE(file.conflicted.find("<<<<<<< "), std::string::npos);
    EXPECT_NE(file.conflicted.find("session side\n"), std::string::npos);
    EXPECT_NE(file.conflicted.find("folder side\n"), std::string::npos);

    // The unsaved edits were committed before the merge; the merge itself is gone.
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "Session changes: S");
    EXPECT_FALSE(merge_in_progress());
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    EXPECT_EQ(read_file(repo.worktree() / "a.txt"), "session side\n");

    const auto json = sessions::pull_result_json(*outcome);
    EXPECT_EQ(json["conflict"][0]["session_side"], "ours");
    EXPECT_EQ(json["home_moved"], false);
}

TEST_F(PullTest, BinaryConflictsKeepTheSessionsVersionAndTextConflictsComeBack) {
    const std::string png_base("\x89PNG\r\n\x1a\n\0base", 13);
    const std::string png_session("\x89PNG\r\n\x1a\n\0mine", 13);
    const std::string png_folder("\x89PNG\r\n\x1a\n\0home", 13);
    commit_to_main(repo, "image.png", png_base);
    commit_to_main(repo, "a.txt", "base\n");
    ASSERT_TRUE(pull());

    // Only a binary conflict: settled with the session's version and committed.
    repo.commit_file("image.png", png_session, "session image");
    const std::string target = commit_to_main(repo, "image.png", png_folder);
    auto settled = pull();
    ASSERT_TRUE(settled) << settled.error();
    EXPECT_TRUE(std::holds_alternative<sessions::pull_outcome::Pulled>(*settled));
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "Updated from Published Workspace");
    EXPECT_EQ(repo.git({"rev-parse", "HEAD^2"}), target);
    EXPECT_EQ(read_file(repo.worktree() / "image.png"), png_session);

    // A binary and a text conflict: only the text one comes back, and the settling is undone too.
    const std::string png_session2("\x89PNG\r\n\x1a\n\0min2", 13);
    repo.commit_file("image.png", png_session2, "session image again");
    repo.commit_file("a.txt", "session\n", "session text");
    const std::string before = head();
    commit_to_main(repo, "image.png", std::string("\x89PNG\r\n\x1a\n\0hom2", 13));
    commit_to_main(repo, "a.txt", "folder\n");
    auto mixed = pull();
    ASSERT_TRUE(mixed) << mixed.error();
    const auto* conflicts = std::get_if<sessions::pull_outcome::Conflicts>(&*mixed);
    ASSERT_NE(conflicts, nullptr);
    ASSERT_EQ(conflicts->files.size(), 1u);
    EXPECT_EQ(conflicts->files.front().path, "a.txt");
    EXPECT_EQ(head(), before);
    EXPECT_FALSE(merge_in_progress());
    EXPECT_EQ(read_file(repo.worktree() / "image.png"), png_session2);
}

// A file on one side standing where the other side has a folder is no conflict Tolvane settles or
// shows as text: the Pull says so in the user's words (git's own report goes to the log, never to
// the answer, and the name git moved the file aside to is never shown as a conflict) and leaves the
// session as it was, whichever side made the folder.
TEST_F(PullTest, AFileWhereTheOtherSideHasAFolderIsRefusedInWordsWithNothingChanged) {
    struct Case {
        const char* why;
        bool session_makes_the_folder;
        bool both_had_the_file = true;
    };
    for (const Case& c : {Case{"the session made the folder", true}, Case{"the folder made the folder", false},
                          Case{"a new file where the folder made a folder", false, false}}) {
        SCOPED_TRACE(c.why);
        SessionRepo fresh;
        const auto pull_it = [&] { return sessions::pull_session(fresh.target("S"), std::nullopt); };
        if (c.both_had_the_file) {
            commit_to_main(fresh, "guide.md", "the guide\n");
            ASSERT_TRUE(pull_it());
        }
        const fs::path folder_side = c.session_makes_the_folder ? fresh.worktree() : fresh.workspace().folder();
        if (c.both_had_the_file) fs::remove(folder_side / "guide.md");
        if (c.session_makes_the_folder) {
            fresh.commit_file("guide.md/inside.txt", "the agent's folder\n", "a folder");
            commit_to_main(fresh, "guide.md", "the guide, changed in the folder\n");
        } else {
            fresh.commit_file("guide.md", "the guide, changed in the session\n", "an edit");
            commit_to_main(fresh, "guide.md/inside.txt", "the user's folder\n");
        }
        const std::string before = fresh.git({"rev-parse", "HEAD"});
        const auto files = checkpoint_fixture::visible_state(fresh.worktree());

        auto outcome = pull_it();
        ASSERT_FALSE(outcome) << "the Pull went through";
        EXPECT_EQ(outcome.error(),
                  "Couldn't pull folder changes into 'S': the merge has a conflict Tolvane can't show you in guide.md "
                  "— a file on one side stands where the other side has a folder. Nothing was changed — rename the "
                  "file or the folder, in the session or in your folder, and try again.");
        EXPECT_EQ(fresh.git({"rev-parse", "HEAD"}), before);
        EXPECT_EQ(checkpoint_fixture::visible_state(fresh.worktree()), files);
    }
}

// The same shape reached through a folder the user renamed: the session turned src/main.c into a
// folder and added a file beside it, the folder renamed src to src-moved. git carries the session's
// files into the renamed folder, where its src-moved/main.c still stands as a file, and records no
// entry git could show for the file beneath it: refused in words too, never "Failed to read
// conflicted file".
TEST_F(PullTest, AFolderRenamedWhereTheSessionTurnedAFileIntoAFolderIsRefusedInWords) {
    commit_to_main(repo, "src/main.c", "the main\n");
    ASSERT_TRUE(pull());
    repo.git({"rm", "-q", "src/main.c"});
    repo.commit_file("src/main.c/inside.txt", "the agent's folder\n", "a folder");
    repo.commit_file("src/new.c", "the agent's new file\n", "a new file");
    const auto& ws = repo.workspace();
    const std::vector<std::string> folder{"--git-dir", ws.gitdir().string(), "--work-tree", ws.folder().string()};
    auto in_folder = [&](std::vector<std::string> args) {
        args.insert(args.begin(), folder.begin(), folder.end());
        return checkpoint_fixture::must_git(args);
    };
    fs::rename(ws.folder() / "src", ws.folder() / "src-moved");
    in_folder({"add", "-A", "--", "src", "src-moved"});
    in_folder({"commit", "-q", "-m", "Sync folder state"});
    const std::string before = head();
    const auto files = checkpoint_fixture::visible_state(repo.worktree());

    auto outcome = pull();
    ASSERT_FALSE(outcome) << "the Pull went through";
    EXPECT_EQ(outcome.error(),
              "Couldn't pull folder changes into 'S': the merge has a conflict Tolvane can't show you — a file on one "
              "side stands where the other side has a folder. Nothing was changed — rename the file or the folder, "
              "in the session or in your folder, and try again.");
    EXPECT_EQ(head(), before);
    EXPECT_FALSE(merge_in_progress());
    EXPECT_EQ(checkpoint_fixture::visible_state(repo.worktree()), files);
}

// A file one side renamed and the other deleted (git's rename-versus-delete conflict, which no
// entry of the merge shows) is refused with both names and the ways out, from the session's side
// of the Update, and the session stays as it was; each way out it names then updates. It used to be
// answered as a folder's contents git couldn't place, naming no file, with a way out (renaming a
// folder in one step) that had nothing to do with it.
TEST_F(PullTest, AFileRenamedOnOneSideAndDeletedOnTheOtherIsRefusedWithBothNames) {
    const std::string session_renamed =
        "Couldn't pull folder changes into 'S': the session renamed notes.txt to kept.txt, and you deleted it in "
        "your folder; git can't bring the two together. Nothing was changed \u2014 to keep the session's kept.txt, "
        "move it out of the session, Update, then put it back; to let your deletion stand, delete it from the "
        "session and Update again.";
    const std::string folder_renamed =
        "Couldn't pull folder changes into 'S': you renamed notes.txt to kept.txt in your folder, and the session "
        "deleted it; git can't bring the two together. Nothing was changed \u2014 to take your rename, put "
        "notes.txt back in the session and Update again (then delete kept.txt from the session if you don't want "
        "it).";
    const std::string notes = "the notes\nof many lines\nso git sees the rename\n";
    enum class Way { keep_the_sessions_rename, let_the_deletion_stand, take_the_folders_rename };
    struct Case {
        const char* why;
        bool session_renames;
        const std::string& text;
        Way way;
        bool kept;  // the session holds kept.txt once the way out is taken
    };
    for (const Case& c : {Case{"the session renamed it, kept", true, session_renamed, Way::keep_the_sessions_rename, true},
                          Case{"the session renamed it, deleted", true, session_renamed, Way::let_the_deletion_stand,
                               false},
                          Case{"the folder renamed it", false, folder_renamed, Way::take_the_folders_rename, true}}) {
        SCOPED_TRACE(c.why);
        SessionRepo fresh;
        const auto pull_it = [&] { return sessions::pull_session(fresh.target("S"), std::nullopt); };
        commit_to_main(fresh, "notes.txt", notes);
        ASSERT_TRUE(pull_it());
        const auto& ws = fresh.workspace();
        const std::vector<std::string> folder{"--git-dir", ws.gitdir().string(), "--work-tree", ws.folder().string()};
        const auto in_folder = [&](std::vector<std::string> args) {
            args.insert(args.begin(), folder.begin(), folder.end());
            return checkpoint_fixture::must_git(args);
        };
        if (c.session_renames) {
            fresh.git({"mv", "notes.txt", "kept.txt"});
            fresh.git({"commit", "-q", "-m", "the agent renames the notes"});
            fs::remove(ws.folder() / "notes.txt");
        } else {
            fresh.git({"rm", "-q", "notes.txt"});
            fresh.git({"commit", "-q", "-m", "the agent deletes the notes"});
            fs::rename(ws.folder() / "notes.txt", ws.folder() / "kept.txt");
        }
        in_folder({"add", "-A"});
        in_folder({"commit", "-q", "-m", "Sync folder state"});
        const std::string before = fresh.git({"rev-parse", "HEAD"});
        const auto files = checkpoint_fixture::visible_state(fresh.worktree());
        testing_support::LogCapture logs;

        auto outcome = pull_it();
        ASSERT_FALSE(outcome) << "the Pull went through";
        EXPECT_EQ(outcome.error(), c.text);
        EXPECT_TRUE(logs.contains("CONFLICT (rename/delete)")) << "git's report is not in the log";
        EXPECT_EQ(fresh.git({"rev-parse", "HEAD"}), before);
        EXPECT_EQ(checkpoint_fixture::visible_state(fresh.worktree()), files);
        EXPECT_EQ(fresh.git({"status", "--porcelain", "--untracked-files=all"}), "");

        const fs::path aside = ws.root() / "kept.txt";
        switch (c.way) {
            case Way::keep_the_sessions_rename: fs::rename(fresh.worktree() / "kept.txt", aside); break;
            case Way::let_the_deletion_stand: fs::remove(fresh.worktree() / "kept.txt"); break;
            case Way::take_the_folders_rename: write_file(fresh.worktree() / "notes.txt", notes); break;
        }
        auto again = pull_it();
        ASSERT_TRUE(again) << again.error();
        EXPECT_TRUE(std::holds_alternative<sessions::pull_outcome::Pulled>(*again));
        if (c.way == Way::keep_the_sessions_rename) fs::rename(aside, fresh.worktree() / "kept.txt");
        EXPECT_FALSE(fs::exists(fresh.worktree() / "notes.txt"));
        EXPECT_EQ(fs::exists(fresh.worktree() / "kept.txt"), c.kept);
        if (c.kept) {
            EXPECT_EQ(read_file(fresh.worktree() / "kept.txt"), notes);
        }
    }
}

TEST_F(PullTest, ABlockingHeadCheckRefusesBeforeAnythingChanges) {
    repo.commit_file("mine.txt", "session\n", "session work");
    commit_to_main(repo, "theirs.txt", "folder\n");
    repo.git({"checkout", "-q", "--detach"});
    write_file(repo.worktree() / "mine.txt", "edited off the branch\n");
    const std::string before = head();

    auto outcome = pull();
    ASSERT_FALSE(outcome);
    const std::string prefix = "Couldn't update session 'S': ";
    const std::string suffix = ". Nothing was changed — commit or discard the changes in the session and try again.";
    EXPECT_EQ(outcome.error().substr(0, prefix.size()), prefix) << outcome.error();
    ASSERT_GT(outcome.error().size(), prefix.size() + suffix.size());
    EXPECT_EQ(outcome.error().substr(outcome.error().size() - suffix.size()), suffix);
    EXPECT_EQ(head(), before);
    EXPECT_EQ(repo.head_ref(), "detached");
    EXPECT_EQ(read_file(repo.worktree() / "mine.txt"), "edited off the branch\n");
}

// A stash entry the Pull's recovery pops: `ORIGINAL` is one of its untracked files, and an ignored
// file of that name stands in the worktree, so the pop restores `other.txt` and then fails.
class StrandedStashTest : public PullTest {
protected:
    void SetUp() override {
        write_file(repo.worktree() / "ORIGINAL", "stashed\n");
        write_file(repo.worktree() / "other.txt", "stashed too\n");
        repo.git({"stash", "push", "-q", "-u", "-m", "tolvane: pre-pull drafts"});
        ignore_in_every_worktree("ORIGINAL");
        write_file(repo.worktree() / "ORIGINAL", "ORIGINAL");
        ASSERT_EQ(repo.git({"status", "--porcelain"}), "");
    }
    void ignore_in_every_worktree(const std::string& name) {
        // A fixture whose repository failed to appear has no gitdir: never write beside the test.
        ASSERT_FALSE(repo.workspace().gitdir().empty());
        const fs::path exclude = repo.workspace().gitdir() / "info" / "exclude";
        write_file(exclude, read_file(exclude) + "\n" + name + "\n");
    }
    std::string stash_list() const { return repo.git({"stash", "list", "--format=%gs"}); }
};

TEST_F(StrandedStashTest, AFailedPopKeepsTheIgnoredFileAndTheEntry) {
    testing_support::LogCapture logs;
    const tolvane_git::ProjectGit git{repo.workspace().gitdir(), repo.workspace().folder()};

    sessions::recover_stranded_pull_stash(git, repo.worktree(), "S");

    // Without the list of what stood there before the pop, the ignored file would be deleted here.
    ASSERT_TRUE(fs::exists(repo.worktree() / "ORIGINAL"));
    EXPECT_EQ(read_file(repo.worktree() / "ORIGINAL"), "ORIGINAL");
    EXPECT_FALSE(fs::exists(repo.worktree() / "other.txt"));
    EXPECT_EQ(stash_list(), "On session/x-abc123: tolvane: pre-pull drafts");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    EXPECT_TRUE(logs.contains("Could not restore 'S's stranded unsaved work; the stash entry is kept intact: "));
}

// After a failed pop the worktree goes back to HEAD without a git child writing it: a git ended
// mid-write there (the time limit on a slow disk) would leave a tracked file cut short for the
// next commit of unsaved edits to take as the session's work.
TEST_F(PullTest, AFailedPopPutsHeadsVersionBackWholeWhereAGitWouldBeCutShort) {
    repo.commit_file("t.txt", "head's text\n", "tracked");
    write_file(repo.worktree() / "t.txt", "stashed text\n");
    write_file(repo.worktree() / "ORIGINAL", "stashed\n");
    repo.git({"stash", "push", "-q", "-u", "-m", "tolvane: pre-pull drafts"});
    const fs::path exclude = repo.workspace().gitdir() / "info" / "exclude";
    write_file(exclude, read_file(exclude) + "\nORIGINAL\n");
    write_file(repo.worktree() / "ORIGINAL", "ORIGINAL");
    const session_fixture::CutShortGit slow_disk(repo.workspace().root(), "reset --hard", "t.txt", "he");
    const tolvane_git::ProjectGit git{repo.workspace().gitdir(), repo.workspace().folder()};

    sessions::recover_stranded_pull_stash(git, repo.worktree(), "S");

    EXPECT_EQ(read_file(repo.worktree() / "t.txt"), "head's text\n");
    EXPECT_EQ(read_file(repo.worktree() / "ORIGINAL"), "ORIGINAL");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    EXPECT_EQ(repo.git({"stash", "list", "--format=%gs"}), "On session/x-abc123: tolvane: pre-pull drafts");
}

TEST_F(StrandedStashTest, APullLeavesTheIgnoredFileAndTheEntry) {
    auto outcome = pull();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(read_file(repo.worktree() / "ORIGINAL"), "ORIGINAL");
    EXPECT_EQ(stash_list(), "On session/x-abc123: tolvane: pre-pull drafts");
}

TEST_F(StrandedStashTest, ASuccessfulPopRestoresTheWork) {
    fs::remove(repo.worktree() / "ORIGINAL");
    testing_support::LogCapture logs;
    const tolvane_git::ProjectGit git{repo.workspace().gitdir(), repo.workspace().folder()};

    sessions::recover_stranded_pull_stash(git, repo.worktree(), "S");

    EXPECT_EQ(read_file(repo.worktree() / "ORIGINAL"), "stashed\n");
    EXPECT_EQ(read_file(repo.worktree() / "other.txt"), "stashed too\n");
    EXPECT_EQ(stash_list(), "");
    EXPECT_TRUE(logs.contains("Restored unsaved work 'S' had left behind in a stash from an earlier failed Update"));
}

TEST_F(StrandedStashTest, ADirtyWorktreeOrAnotherNewestEntryIsLeftAlone) {
    const tolvane_git::ProjectGit git{repo.workspace().gitdir(), repo.workspace().folder()};
    write_file(repo.worktree() / "dirty.txt", "x\n");
    {
        testing_support::LogCapture logs;
        sessions::recover_stranded_pull_stash(git, repo.worktree(), "S");
        EXPECT_TRUE(logs.contains("Session 'S' carries 1 stranded stash entry from an earlier failed Update, left "
                                  "untouched (worktree clean: false, newest entry ours: true)"));
    }
    repo.git({"stash", "push", "-q", "-u", "-m", "someone else's"});
    {
        testing_support::LogCapture logs;
        sessions::recover_stranded_pull_stash(git, repo.worktree(), "S");
        EXPECT_TRUE(logs.contains("(worktree clean: true, newest entry ours: false)"));
    }
    EXPECT_EQ(stash_list(), "On session/x-abc123: someone else's\nOn session/x-abc123: tolvane: pre-pull drafts");
}

}  // namespace pull_test
}  // namespace
