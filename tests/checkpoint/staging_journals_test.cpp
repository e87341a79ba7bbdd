// The sweep of what write stages named beside a work tree's entries, on a real workspace: a folder
// snapshot removes what a killed stage listed and never takes a name a stage still at work listed;
// the start-up sweep goes through every workspace's private repository and its session worktrees'
// own folders.
#include "checkpoint/staging_journals.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "checkpoint/fixture.h"
#include "checkpoint/folder_snapshot.h"
#include "platform/stage_journal.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace staging_journals_test {

namespace fs = std::filesystem;
using testing_support::write_file;

constexpr const char* STAGED = ".tolvane-00000000000000dd";

void snapshot(const checkpoint_fixture::Workspace& ws) {
    checkpoint::CancelFlag never{false};
    auto snapped = checkpoint::snapshot_folder_to_main(ws.folder(), ws.gitdir(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET,
                                                       checkpoint::SnapshotScope{}, "Sync folder state", never,
                                                       [](std::uint64_t, std::optional<std::uint64_t>) {});
    ASSERT_TRUE(snapped.ok()) << snapped.error();
}

// Lists `name` in `folder` in the journal `journal`, then makes it.
void list_and_make(platform::StageJournal& journal, const fs::path& folder, const std::string& name) {
    auto opened = platform::open_folder(folder);
    ASSERT_TRUE(opened.ok());
    ASSERT_TRUE(journal.list({{opened->get(), name}}).ok());
    write_file(folder / name, "a staged copy\n");
}

// The stages' folders and journals are names on disk: a journal a killed writer of an earlier
// build left under the old name would never be swept again, its names taken by every snapshot.
TEST(StagingJournals, EveryStageKeepsTheNameOnDiskEarlierBuildsWrote) {
    EXPECT_STREQ(checkpoint::SAVE_STAGING, "save-staging");
    EXPECT_STREQ(checkpoint::MERGE_STAGING, "merge-staging");
    EXPECT_STREQ(checkpoint::RESTORE_STAGING, "restore-staging");
    EXPECT_EQ(platform::journal_of(fs::path("/own") / checkpoint::RESTORE_STAGING),
              fs::path("/own/restore-staging.journal"));
}

TEST(StagingJournals, ASnapshotNeverTakesAListedNameAndRemovesAKilledStagesOnes) {
    checkpoint_fixture::Workspace ws;
    write_file(ws.folder() / "photos" / "p0.jpg", "a photo\n");
    snapshot(ws);
    {
        // A stage at work (it holds its journal): its copy is left where it is, and left out.
        platform::StageJournal live(platform::journal_of(ws.gitdir() / checkpoint::SAVE_STAGING));
        list_and_make(live, ws.folder() / "photos", STAGED);
        write_file(ws.folder() / "photos" / "p1.jpg", "another photo\n");

        snapshot(ws);

        EXPECT_EQ(ws.git_dir({"ls-tree", "-r", "--name-only", "refs/heads/main"}), "photos/p0.jpg\nphotos/p1.jpg");
        EXPECT_TRUE(fs::exists(ws.folder() / "photos" / STAGED));
        live.leave_as_killed();
    }
    // Killed: the next snapshot removes the copy first.
    snapshot(ws);
    EXPECT_FALSE(fs::exists(ws.folder() / "photos" / STAGED));
    EXPECT_EQ(ws.git_dir({"ls-tree", "-r", "--name-only", "refs/heads/main"}), "photos/p0.jpg\nphotos/p1.jpg");
    EXPECT_FALSE(fs::exists(platform::journal_of(ws.gitdir() / checkpoint::SAVE_STAGING)));
}

// A journal that cannot be read (here a folder stands at its name; a failing disk, no descriptor
// left): what its stage named stays where it is, but no snapshot takes a name of a stage's form
// for the user's file meanwhile.
TEST(StagingJournals, ASnapshotTakesNoStagedNameWhileAJournalCannotBeRead) {
    checkpoint_fixture::Workspace ws;
    write_file(ws.folder() / "photos" / "p0.jpg", "a photo\n");
    snapshot(ws);
    const fs::path journal = platform::journal_of(ws.gitdir() / checkpoint::SAVE_STAGING);
    {
        platform::StageJournal killed(journal);
        list_and_make(killed, ws.folder() / "photos", STAGED);
        killed.leave_as_killed();
    }
    fs::remove(journal);
    fs::create_directory(journal);
    write_file(ws.folder() / "photos" / "p1.jpg", "another photo\n");

    snapshot(ws);

    EXPECT_EQ(ws.git_dir({"ls-tree", "-r", "--name-only", "refs/heads/main"}), "photos/p0.jpg\nphotos/p1.jpg");
    EXPECT_TRUE(fs::exists(ws.folder() / "photos" / STAGED));
}

TEST(StagingJournals, StartUpSweepsEveryWorkspaceAndEverySessionsOwnFolder) {
    testing_support::TempDir dir;
    const fs::path root = dir.path() / "workspaces";
    const fs::path folder = dir.path() / "folder";
    const fs::path worktree = dir.path() / "session";
    fs::create_directories(folder);
    fs::create_directories(worktree);
    const fs::path gitdir = root / "0123abcd" / "git";
    const fs::path own = gitdir / "worktrees" / "session-1";
    fs::create_directories(own);
    {
        platform::StageJournal save(platform::journal_of(gitdir / checkpoint::SAVE_STAGING));
        list_and_make(save, folder, STAGED);
        platform::StageJournal pull(platform::journal_of(own / checkpoint::MERGE_STAGING));
        list_and_make(pull, worktree, STAGED);
        save.leave_as_killed();
        pull.leave_as_killed();
    }
    write_file(folder / "kept.txt", "the user's\n");

    checkpoint::sweep_all_staging_journals(root);

    EXPECT_FALSE(fs::exists(folder / STAGED));
    EXPECT_FALSE(fs::exists(worktree / STAGED));
    EXPECT_TRUE(fs::exists(folder / "kept.txt"));
    EXPECT_FALSE(fs::exists(platform::journal_of(gitdir / checkpoint::SAVE_STAGING)));
    EXPECT_FALSE(fs::exists(platform::journal_of(own / checkpoint::MERGE_STAGING)));
}

// A Save killed with README.md taken aside (a hidden name of its stage's beside it), and a new
// README.md the user made while the app was down: the old one cannot go back. Where a commit holds
// its very bytes at README.md (the Save's snapshot) the next snapshot's sweep removes it, as nothing
// of it is lost and it would stand hidden for good; an entry whose bytes no commit holds at its
// path (an edit, or bytes only another path holds) stays aside, left out of every snapshot. The
// start-up's sweep does the same within the folder the journal names, before any snapshot. One a
// program still holds open for writing (a tool that opened README.md before the Save took it aside)
// stays too: that program's next lines would go into a file no folder lists.
TEST(StagingJournals, AnEntryLeftAsideGoesOnlyWhereACommitHoldsItsBytesAtItsPath) {
    struct Case {
        const char* why;
        const char* aside;  // what the entry taken aside holds
        bool removed;
        bool held = false;  // a program holds the entry open for writing through the sweep
    };
    const Case cases[] = {
        {"the snapshot's README.md", "the user's old readme\n", true},
        {"an edit no commit holds", "the user's edit, never recorded\n", false},
        {"bytes a commit holds at another path only", "a photo\n", false},
        {"the snapshot's README.md, held open for writing", "the user's old readme\n", false, true},
    };
    for (const Case& c : cases) {
        for (const bool at_start : {false, true}) {
            SCOPED_TRACE(c.why);
            SCOPED_TRACE(at_start ? "the start-up's sweep" : "a snapshot's sweep");
            checkpoint_fixture::Workspace ws;
            write_file(ws.folder() / "README.md", "the user's old readme\n");
            write_file(ws.folder() / "photos" / "p0.jpg", "a photo\n");
            snapshot(ws);
            const fs::path holder = ws.folder() / STAGED;
            {
                platform::StageJournal killed(platform::journal_of(ws.gitdir() / checkpoint::SAVE_STAGING),
                                              ws.folder());
                auto top = platform::open_folder(ws.folder());
                ASSERT_TRUE(top.ok());
                ASSERT_TRUE(killed.aside({{top->get(), STAGED, top->get(), "README.md", std::nullopt}}, true).ok());
                fs::remove(ws.folder() / "README.md");
                write_file(holder, c.aside);
                killed.leave_as_killed();
            }
            write_file(ws.folder() / "README.md", "a new readme, made while the app was down\n");
            std::optional<platform::Fd> writer;
            if (c.held) {
                const int fd = ::open(holder.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                writer.emplace(fd);
            }

            if (at_start)
                checkpoint::sweep_all_staging_journals(ws.gitdir().parent_path().parent_path());
            else
                snapshot(ws);

            EXPECT_EQ(fs::exists(holder), !c.removed);
            EXPECT_EQ(testing_support::read_file(ws.folder() / "README.md"),
                      "a new readme, made while the app was down\n");
            EXPECT_EQ(ws.git_dir({"ls-tree", "-r", "--name-only", "refs/heads/main"}), "README.md\nphotos/p0.jpg");
            EXPECT_EQ(fs::exists(platform::journal_of(ws.gitdir() / checkpoint::SAVE_STAGING)), !c.removed);
            const std::string next = c.held ? "the program's next line\n" : "";
            if (writer) {
                ASSERT_EQ(::write(writer->get(), next.data(), next.size()), static_cast<ssize_t>(next.size()));
            }
            if (!c.removed) {
                EXPECT_EQ(testing_support::read_file(holder), c.aside + next);
            }
        }
    }
}

}  // namespace staging_journals_test
}  // namespace
