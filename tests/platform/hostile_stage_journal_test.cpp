// A killed writer's group of replacements whose copies are alike (the same size, written within the
// same moment, as a restore's copies of equal files are): the sweep must tell where each copy
// stands by the copy itself, not by another of the group's that only looks like it.
#include "platform/stage_journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/dirfd.h"
#include "killed_stage.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace hostile_stage_journal_test {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

using testing_support::status_of;

// The writer put a.txt's copy in place (a.txt's old bytes aside) and was killed before b.txt's,
// whose copy, alike in size and time, still waits at its own name; while the app was down the
// agent removed a.txt. The sweep leaves that removal standing (a.txt's copy stands at none of the
// stage's names: b.txt's is another), and b.txt as it was.
TEST(HostileStageJournal, ACopyAlikeInSizeAndTimeIsNotTakenForAnotherReplacementsCopy) {
    const testing_support::KilledStage stage("restore-staging");
    const fs::path& root = stage.root;
    const fs::path& spare = stage.spare;
    const fs::path& journal_file = stage.journal;
    write_file(root / "a.txt", "a, old\n");
    write_file(root / "b.txt", "b, old\n");
    const fs::path copy_a = spare / ".tolvane-00000000000000a1";
    const fs::path copy_b = spare / ".tolvane-00000000000000b1";
    const fs::path holder_a = spare / ".tolvane-00000000000000a2";
    const fs::path holder_b = spare / ".tolvane-00000000000000b2";
    write_file(copy_a, "restored\n");
    write_file(copy_b, "restored\n");
    // Within one tick of the clock, as a restore writes them: the very same time (before, the sweep
    // took b.txt's copy for a.txt's then, seen on a loaded machine).
    {
        const timespec times[2] = {{0, UTIME_OMIT}, status_of(copy_a).st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, copy_b.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    {
        platform::StageJournal journal(journal_file, root);
        auto top = platform::open_folder(root);
        auto held = platform::open_folder(spare);
        ASSERT_TRUE(top.ok() && held.ok());
        ASSERT_TRUE(journal
                        .aside({{held->get(), holder_a.filename(), top->get(), "a.txt", status_of(copy_a)},
                                {held->get(), holder_b.filename(), top->get(), "b.txt", status_of(copy_b)}},
                               true)
                        .ok());
        fs::rename(root / "a.txt", holder_a);
        fs::rename(copy_a, root / "a.txt");
        journal.leave_as_killed();
    }
    fs::remove(root / "a.txt");  // the agent's removal, while the app was down

    const platform::JournalSweep swept = platform::sweep_stage_journal(journal_file, root);
    EXPECT_TRUE(swept.error.empty()) << swept.error;
    EXPECT_FALSE(fs::exists(root / "a.txt")) << "the removal undone: " << read_file(root / "a.txt");
    EXPECT_EQ(read_file(root / "b.txt"), "b, old\n");
}

}  // namespace hostile_stage_journal_test
}  // namespace
