// The `.git` file a moved session gets, written where the session and its repository folder lie on
// different mounts, by a process killed while its copy waited under a name at the session's top
// (whatever runs next on the session, the move again, the start-up sweep or a checkpoint, takes
// that name away and records none of it), with odd entries in the places the write goes through,
// and short of descriptors.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "checkpoint/commit.h"
#include "checkpoint/staging_journals.h"
#include "legacy_fixture.h"
#include "legacy_layout/legacy_layout.h"
#include "platform/dirfd.h"
#include "platform/write_beside.h"
#include "process/process.h"
#include "support/few_descriptors.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "support/odd_folder.h"
#include "support/tree_snapshot.h"
#include "support/mounts.h"

namespace {
namespace legacy_git_file_test {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

constexpr const char* KILLED_MOVE = "TOLVANE_KILLED_LEGACY_MOVE";

// Where the session lies apart from its repository folder.
enum class Apart {
    none,                   // one disk: the copy waits in the stage's spare folder
    sessions_on_exfat,      // no unnamed files: the copy waits beside `.git` for its whole write
    sessions_on_tmpfs,      // unnamed files: the copy is named beside `.git` only before its rename
    repository_on_tmpfs,    // the session's own repository folder (and so the stage) on another disk
    sessions_bound,         // the same disk as the repository folder, mounted again (a bind mount)
};

// What runs after the killed move.
enum class Next { move_again, start_up_sweep, checkpoint };

struct Case {
    const char* name;
    Apart apart;
    bool first_move;  // killed in the move that copies the session, or in one that only relinks it
    Next next;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

std::vector<std::string> staged_names_in(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind(".tolvane-", 0) == 0) found.push_back(entry.path().filename());
    return found;
}

class LegacyGitFileTest : public workspace_tests::LegacyFolderTest {
protected:
    // Puts the session (or its repository folder) on another file system; false with `why`.
    bool set_apart(Apart apart, std::string& why) {
        std::error_code ec;
        const fs::path sessions = own / "sessions";
        const fs::path worktree = own / "git" / "worktrees" / "session-x";
        // What failed, for the skip's reason.
        const auto failed = [&](const char* what) {
            why = std::string(what) + ": " + std::strerror(errno);
            return false;
        };
        switch (apart) {
        case Apart::none:
            return true;
        case Apart::sessions_on_exfat: {
            exfat = testing_support::CaseFoldingFolder::mount(mounts.path(), why);
            if (!exfat) return false;
            fs::create_directories(exfat->root() / "sessions");
            fs::create_directories(sessions);
            return mounted.bind(exfat->root() / "sessions", sessions) || failed("bind mount");
        }
        case Apart::sessions_bound: {
            // A rename between two mounts answers EXDEV even where both show one device.
            const fs::path bound = mounts.path() / "bound-sessions";
            fs::create_directories(bound);
            fs::create_directories(sessions);
            return mounted.bind(bound, sessions) || failed("bind mount");
        }
        case Apart::sessions_on_tmpfs:
            fs::create_directories(sessions);
            return mounted.memory(sessions, "mode=0700") || failed("tmpfs");
        case Apart::repository_on_tmpfs: {
            // Only once the repository is copied: its folder's files are put back on the new disk.
            const fs::path kept = mounts.path() / "kept";
            fs::copy(worktree, kept, fs::copy_options::recursive);
            if (!mounted.memory(worktree, "mode=0700")) return failed("tmpfs");
            fs::copy(kept, worktree, fs::copy_options::recursive, ec);
            if (ec) why = "copy back: " + ec.message();
            return !ec;
        }
        }
        return false;
    }

    testing_support::TempDir mounts;
    std::unique_ptr<testing_support::CaseFoldingFolder> exfat;
    testing_support::Mounts mounted;
};

class KilledLegacyMove : public LegacyGitFileTest, public ::testing::WithParamInterface<Case> {};

TEST_P(KilledLegacyMove, NothingOfTheCopyNamedBesideTheGitFileStaysOrIsRecorded) {
    if (const char* spec = std::getenv(KILLED_MOVE)) {
        // The earlier build's folder, the workspaces root, the folder and its link, one per line.
        std::istringstream lines(spec);
        std::string earlier, workspaces_root, the_folder, the_link;
        std::getline(lines, earlier);
        std::getline(lines, workspaces_root);
        std::getline(lines, the_folder);
        std::getline(lines, the_link);
        platform::named_beside.set([](const platform::Fd&, const std::string&) { ::kill(::getpid(), SIGKILL); });
        (void)workspaces::first_run::folders::adopt_project_dirs(earlier, workspaces_root,
                                                                 {{the_link, the_folder}, {the_folder, the_folder}});
        FAIL() << "the move ended without being killed";
    }
    const Case c = GetParam();
    const fs::path session = own / "sessions" / "session-x";
    std::string why;
    if (c.apart != Apart::repository_on_tmpfs && !set_apart(c.apart, why)) GTEST_SKIP() << why;
    if (!c.first_move) {
        ASSERT_TRUE(adopt());
        if (c.apart == Apart::repository_on_tmpfs && !set_apart(c.apart, why)) GTEST_SKIP() << why;
    } else if (c.apart == Apart::repository_on_tmpfs) {
        GTEST_SKIP() << "the repository folder is made by the move itself";
    }
    const std::string moved_git = "gitdir: " + (own / "git" / "worktrees" / "session-x").string() + "\n";

    auto killed = process::run({.argv = {fs::read_symlink("/proc/self/exe").string(),
                                         "--gtest_filter=" + std::string(::testing::UnitTest::GetInstance()
                                                                             ->current_test_info()
                                                                             ->test_suite_name()) +
                                             "." + ::testing::UnitTest::GetInstance()->current_test_info()->name()},
                                .env_set = {{KILLED_MOVE, legacy.string() + "\n" + root.string() + "\n" + folder +
                                                              "\n" + link + "\n"}}},
                               std::chrono::seconds(120));
    ASSERT_TRUE(killed.ok()) << killed.error();
    ASSERT_EQ(killed->status.signal, SIGKILL) << killed->out << killed->err;
    ASSERT_EQ(staged_names_in(session).size(), 1u) << "the kill left no copy beside the .git file";
    // The `.git` file is the earlier one or the moved one, whole.
    const std::string git_file = read_file(session / ".git");
    EXPECT_TRUE(git_file == moved_git || git_file.rfind("gitdir: " + legacy.string() + "/", 0) == 0) << git_file;

    switch (c.next) {
    case Next::move_again:
        EXPECT_TRUE(adopt());
        break;
    case Next::start_up_sweep:
        checkpoint::sweep_all_staging_journals(root);
        break;
    case Next::checkpoint:
        break;
    }
    // A checkpoint right after the kill, or after what ran next.
    write_file(session / "after.txt", "after the kill\n");
    if (c.next == Next::start_up_sweep) {
        EXPECT_EQ(staged_names_in(session), std::vector<std::string>{});
        if (c.first_move) {
            ASSERT_TRUE(adopt());
            write_file(session / "after.txt", "after the kill\n");
        }
    }
    if (c.next != Next::checkpoint) expect_relinked();
    auto made = checkpoint::create_checkpoint(session.string(), own / "git", {}, "after the kill");
    ASSERT_TRUE(made.ok()) << made.error();
    if (c.next == Next::checkpoint) expect_relinked();
    EXPECT_EQ(staged_names_in(session), std::vector<std::string>{});
    const std::string recorded = testing_support::git_ok(own / "git", {"ls-tree", "-r", "--name-only", "session/session-x"});
    EXPECT_NE(recorded.find("after.txt"), std::string::npos) << recorded;
    EXPECT_EQ(recorded.find(".tolvane-"), std::string::npos) << recorded;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KilledLegacyMove,
    ::testing::Values(Case{"ExfatRelinkThenMove", Apart::sessions_on_exfat, false, Next::move_again},
                      Case{"ExfatRelinkThenSweep", Apart::sessions_on_exfat, false, Next::start_up_sweep},
                      Case{"ExfatRelinkThenCheckpoint", Apart::sessions_on_exfat, false, Next::checkpoint},
                      Case{"ExfatFirstMoveThenMove", Apart::sessions_on_exfat, true, Next::move_again},
                      Case{"ExfatFirstMoveThenSweep", Apart::sessions_on_exfat, true, Next::start_up_sweep},
                      Case{"TmpfsRelinkThenMove", Apart::sessions_on_tmpfs, false, Next::move_again},
                      Case{"TmpfsRelinkThenSweep", Apart::sessions_on_tmpfs, false, Next::start_up_sweep},
                      Case{"TmpfsRelinkThenCheckpoint", Apart::sessions_on_tmpfs, false, Next::checkpoint},
                      Case{"TmpfsFirstMoveThenSweep", Apart::sessions_on_tmpfs, true, Next::start_up_sweep},
                      Case{"BoundRelinkThenCheckpoint", Apart::sessions_bound, false, Next::checkpoint},
                      Case{"BoundFirstMoveThenSweep", Apart::sessions_bound, true, Next::start_up_sweep},
                      Case{"RepositoryApartRelinkThenMove", Apart::repository_on_tmpfs, false, Next::move_again},
                      Case{"RepositoryApartRelinkThenSweep", Apart::repository_on_tmpfs, false, Next::start_up_sweep},
                      Case{"RepositoryApartRelinkThenCheckpoint", Apart::repository_on_tmpfs, false, Next::checkpoint}),
    case_name);

// What stands in the places the `.git` write goes through, each put there after a first move by a
// hostile hand (the private folder is written by this application alone): the move never writes
// through a link or into a folder of someone else's, never blocks on a FIFO, and either relinks the
// session whole or fails the step with a warning; once the odd entry is gone the next move relinks.
struct OddEntry {
    const char* name;
    // Puts the odd entry in place under the session `session`, its repository folder `worktree` and
    // the folder `outside` (of nobody in this test's care).
    void (*put)(const fs::path& session, const fs::path& worktree, const fs::path& outside);
    bool relinked;        // whether the move relinks the session with it in place, on one disk
    bool relinked_apart;  // and with the session on another disk than its repository folder
};

const OddEntry ODD_ENTRIES[] = {
    {"the stage's spare folder a link to a folder elsewhere",
     [](const fs::path&, const fs::path& worktree, const fs::path& outside) {
         fs::create_directory_symlink(outside, worktree / "restore-staging");
     },
     true, true},
    {"the stage's spare folder a file",
     [](const fs::path&, const fs::path& worktree, const fs::path&) { write_file(worktree / "restore-staging", "x"); },
     true, true},
    {"the stage's spare folder a FIFO",
     [](const fs::path&, const fs::path& worktree, const fs::path&) {
         ASSERT_EQ(::mkfifo((worktree / "restore-staging").c_str(), 0600), 0);
     },
     true, true},
    {"the stage's journal a link to a file elsewhere",
     [](const fs::path&, const fs::path& worktree, const fs::path& outside) {
         fs::create_symlink(outside / "mine.txt", worktree / "restore-staging.journal");
     },
     true, false},
    {"the session's .git a link to a file elsewhere",
     [](const fs::path& session, const fs::path&, const fs::path& outside) {
         fs::remove(session / ".git");
         fs::create_symlink(outside / "mine.txt", session / ".git");
     },
     true, true},
    {"the session's .git a FIFO",
     [](const fs::path& session, const fs::path&, const fs::path&) {
         fs::remove(session / ".git");
         ASSERT_EQ(::mkfifo((session / ".git").c_str(), 0600), 0);
     },
     true, true},
    {"the session's .git a private file of another user",
     [](const fs::path& session, const fs::path&, const fs::path&) {
         ASSERT_EQ(::chmod((session / ".git").c_str(), 0600), 0);
         if (::geteuid() == 0) {
             ASSERT_EQ(::chown((session / ".git").c_str(), 65534, 65534), 0);
         }
     },
     true, true},
    {"the session's .git a folder",
     [](const fs::path& session, const fs::path&, const fs::path&) {
         fs::remove(session / ".git");
         write_file(session / ".git" / "HEAD", "mine\n");
     },
     false, false},
    {"the session a link to a folder elsewhere",
     [](const fs::path& session, const fs::path&, const fs::path& outside) {
         fs::rename(session, session.parent_path() / "moved-session");
         write_file(outside / ".git", "mine\n");
         fs::create_directory_symlink(outside, session);
     },
     false, false},
};

class OddEntriesInTheLegacyMove : public LegacyGitFileTest, public ::testing::WithParamInterface<Case> {};

TEST_P(OddEntriesInTheLegacyMove, TheMoveRelinksWholeOrFailsWithoutWritingThroughThem) {
    const Case c = GetParam();
    const fs::path session = own / "sessions" / "session-x";
    const fs::path worktree = own / "git" / "worktrees" / "session-x";
    std::string why;
    if (c.apart != Apart::none && !set_apart(c.apart, why)) GTEST_SKIP() << why;
    ASSERT_TRUE(adopt());
    for (const OddEntry& odd : ODD_ENTRIES) {
        SCOPED_TRACE(odd.name);
        const fs::path outside = mounts.path() / "outside";
        fs::remove_all(outside);
        write_file(outside / "mine.txt", "mine\n");
        odd.put(session, worktree, outside);
        const auto before = testing_support::tree_snapshot(outside);
        testing_support::LogCapture log;
        const bool relinked = c.apart == Apart::none ? odd.relinked : odd.relinked_apart;
        EXPECT_EQ(adopt(), relinked);
        EXPECT_EQ(testing_support::tree_differences(before, testing_support::tree_snapshot(outside)),
                  std::vector<std::string>{});
        if (relinked) {
            expect_relinked();
            EXPECT_EQ(fs::status(session / ".git").permissions() & fs::perms::mask, fs::perms(0644));
        } else {
            EXPECT_TRUE(log.contains("is not written") || log.contains("holds the place of")) << odd.name;
        }
        EXPECT_EQ(staged_names_in(session), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(fs::symlink_status(worktree / "restore-staging")) &&
                     fs::is_directory(fs::symlink_status(worktree / "restore-staging")));

        // The odd entry taken away, the next move relinks.
        for (const fs::path& odd_place : {worktree / "restore-staging", worktree / "restore-staging.journal"})
            if (fs::is_symlink(fs::symlink_status(odd_place))) fs::remove(odd_place);
        if (fs::is_symlink(fs::symlink_status(session))) {
            fs::remove(session);
            fs::rename(session.parent_path() / "moved-session", session);
        }
        if (fs::is_directory(fs::symlink_status(session / ".git"))) fs::remove_all(session / ".git");
        EXPECT_TRUE(adopt());
        expect_relinked();
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, OddEntriesInTheLegacyMove,
                         ::testing::Values(Case{"OneDisk", Apart::none, false, Next::move_again},
                                           Case{"SessionsOnTmpfs", Apart::sessions_on_tmpfs, false, Next::move_again},
                                           Case{"SessionsBound", Apart::sessions_bound, false, Next::move_again}),
                         case_name);

// A move short of descriptors at every count the relinking can run out at: it relinks the session
// or fails the step with a warning, the `.git` file as it was or the moved one whole and nothing of
// the stage's left behind; the next move, with descriptors enough, relinks.
class FewDescriptorsInTheLegacyMove : public LegacyGitFileTest, public ::testing::WithParamInterface<Case> {};

TEST_P(FewDescriptorsInTheLegacyMove, TheMoveFailsClearlyAndTheNextRelinks) {
    const Case c = GetParam();
    const fs::path session = own / "sessions" / "session-x";
    const fs::path worktree = own / "git" / "worktrees" / "session-x";
    std::string why;
    if (c.apart != Apart::none && !set_apart(c.apart, why)) GTEST_SKIP() << why;
    ASSERT_TRUE(adopt());
    const std::string moved_git = read_file(session / ".git");
    const std::string earlier_git = "gitdir: " + (legacy / "git" / key / "worktrees" / "session-x").string() + "\n";
    bool relinked_once = false;
    for (std::size_t left = 0; left <= 24; ++left) {
        SCOPED_TRACE("descriptors left: " + std::to_string(left));
        write_file(session / ".git", earlier_git);
        bool moved = false;
        bool warned = false;
        {
            testing_support::LogCapture log(logging::Level::warn);
            testing_support::FewDescriptors few(left);
            ASSERT_TRUE(few.ok());
            moved = adopt();
            warned = !log.messages().empty();
        }
        relinked_once = relinked_once || moved;
        const std::string git_file = read_file(session / ".git");
        EXPECT_EQ(git_file, moved ? moved_git : git_file == moved_git ? moved_git : earlier_git);
        if (!moved) {
            EXPECT_TRUE(warned);
        }
        EXPECT_EQ(staged_names_in(session), std::vector<std::string>{});
        // The stage's own folder and journal, in the repository folder, may outlast a stage that
        // could not open them; the next one clears them.
        EXPECT_TRUE(adopt());
        expect_relinked();
        EXPECT_EQ(staged_names_in(session), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(fs::symlink_status(worktree / "restore-staging")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(worktree / "restore-staging.journal")));
    }
    EXPECT_TRUE(relinked_once) << "no count of descriptors let the move through";
}

INSTANTIATE_TEST_SUITE_P(Layouts, FewDescriptorsInTheLegacyMove,
                         ::testing::Values(Case{"OneDisk", Apart::none, false, Next::move_again},
                                           Case{"SessionsOnTmpfs", Apart::sessions_on_tmpfs, false, Next::move_again},
                                           Case{"SessionsOnExfat", Apart::sessions_on_exfat, false, Next::move_again},
                                           Case{"SessionsBound", Apart::sessions_bound, false, Next::move_again}),
                         case_name);

// A session's repository folder missing, or a link in its place: the session is passed over, not
// relinked, and nothing is made or removed in the folder the link names (its own "restore-staging"
// included, which the stage would otherwise empty).
TEST_F(LegacyGitFileTest, ASessionWhoseRepositoryFolderIsMissingOrALinkIsPassedOver) {
    const fs::path session = own / "sessions" / "session-x";
    const fs::path worktree = own / "git" / "worktrees" / "session-x";
    ASSERT_TRUE(adopt());
    const std::string moved_git = read_file(session / ".git");
    for (const bool as_link : {false, true}) {
        SCOPED_TRACE(as_link ? "a link" : "missing");
        const fs::path outside = mounts.path() / "outside";
        fs::rename(worktree, outside);
        write_file(outside / "restore-staging" / "keep.txt", "mine\n");
        if (as_link) fs::create_directory_symlink(outside, worktree);
        write_file(session / ".git", "gitdir: /somewhere\n");
        const auto before = testing_support::tree_snapshot(outside);
        EXPECT_TRUE(adopt());
        EXPECT_EQ(testing_support::tree_differences(before, testing_support::tree_snapshot(outside)),
                  std::vector<std::string>{});
        EXPECT_EQ(read_file(session / ".git"), "gitdir: /somewhere\n");
        EXPECT_EQ(staged_names_in(session), std::vector<std::string>{});
        if (as_link) fs::remove(worktree);
        fs::remove_all(outside / "restore-staging");
        fs::rename(outside, worktree);
        EXPECT_TRUE(adopt());
        expect_relinked();
    }
}

// The session's repository folder swapped for a link while the session is copied, after the move
// found it a folder of its own: nothing is made or removed where the link leads.
TEST_F(LegacyGitFileTest, ARepositoryFolderSwappedForALinkDuringTheCopyIsNotWrittenThrough) {
    const fs::path worktree = own / "git" / "worktrees" / "session-x";
    const fs::path outside = mounts.path() / "outside";
    bool swapped = false;
    testing_support::HookOverride<tolvane::Status(std::string_view, const fs::path&)> swap(
        legacy_layout::fail_step, [&](std::string_view, const fs::path& path) -> tolvane::Status {
            if (!swapped && path.native().find("/session-x") != std::string::npos &&
                path.native().find(legacy.native()) == 0 && fs::is_directory(fs::symlink_status(worktree))) {
                swapped = true;
                fs::rename(worktree, outside);
                write_file(outside / "restore-staging" / "keep.txt", "mine\n");
                fs::create_directory_symlink(outside, worktree);
            }
            return {};
        });
    EXPECT_FALSE(adopt());
    ASSERT_TRUE(swapped);
    EXPECT_EQ(read_file(outside / "restore-staging" / "keep.txt"), "mine\n");
    EXPECT_FALSE(fs::exists(outside / "restore-staging.journal"));
    // Its "gitdir" file names the earlier session still: nothing was written through the link.
    EXPECT_EQ(read_file(outside / "gitdir"), (legacy_session / ".git").string() + "\n");
}

}  // namespace legacy_git_file_test
}  // namespace
