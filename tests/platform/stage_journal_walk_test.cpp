// The sweep's walk for names in a folder the user renamed, against a work tree a user could hold:
// a folder nested deeper than any path can spell (a generated tree, a runaway script's), the
// user's folder moved to its bottom. The app runs with its descriptor limit raised, as here, so
// the walk can go as deep as it holds descriptors: it must neither run out of stack nor keep a
// path per level. And a name found in two places (the user copied the folder, then renamed it):
// each place is judged, as the user's copy and rename would have taken the file had the write
// ended; nothing of the user's is removed or left hidden.
#include "platform/stage_journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <filesystem>
#include <string>

#include "platform/dirfd.h"
#include "platform/limits.h"
#include "killed_stage.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace stage_journal_walk_test {

namespace fs = std::filesystem;
using testing_support::write_file;

using testing_support::status_of;

// `levels` folders "d" each in the one before, under `top`; the deepest, open.
int deep_chain(const fs::path& top, int levels) {
    fs::create_directories(top);
    int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < levels && at >= 0; ++i) {
        if (::mkdirat(at, "d", 0755) != 0) {
            ::close(at);
            return -1;
        }
        const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(at);
        at = next;
    }
    return at;
}

TEST(StageJournalWalk, AFolderMovedToTheBottomOfATreeDeeperThanAPathLeavesTheSweepStanding) {
    auto raised = platform::raise_descriptor_limit();
    ASSERT_TRUE(raised.ok());
    // Deep enough that a walk keeping a stack frame and a path per level runs out, within the
    // descriptors the limit gives.
    const int levels = int(std::min<std::uint64_t>(raised->soft, 60000)) - 200;
    if (levels < 15000) GTEST_SKIP() << "too few descriptors for a very deep tree: " << raised->soft;
    testing_support::TempDir parent;
    const testing_support::SaveInDocs save(parent.path() / "root");
    const fs::path& root = save.root;
    const fs::path& journal_file = save.journal;
    const std::string& copy = save.copy;
    const std::string& holder = save.holder;
    save.kill();
    if (::testing::Test::HasFatalFailure()) return;
    const int bottom = deep_chain(root / "generated", levels);
    ASSERT_GE(bottom, 0);
    const int top = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::renameat(top, "docs", bottom, "docs"), 0);
    ::close(top);

    const platform::JournalSweep swept = platform::sweep_stage_journal(journal_file, root);

    // Where it went no path reaches, so the sweep can judge nothing there: both names stand as
    // they are, the journal kept, the user's file untouched.
    EXPECT_TRUE(swept.error.empty()) << swept.error;
    EXPECT_EQ(swept.put_back, 0u);
    EXPECT_EQ(swept.removed, 0u);
    EXPECT_FALSE(swept.standing.empty());
    EXPECT_TRUE(fs::exists(journal_file));
    struct stat st {};
    EXPECT_EQ(::fstatat(bottom, ("docs/" + holder).c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(::fstatat(bottom, ("docs/" + copy).c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
    ::close(bottom);
    // A tree deeper than a path: removed by a tool that walks it by descriptors.
    const std::string remove = "rm -rf '" + (root / "generated").string() + "'";
    EXPECT_EQ(std::system(remove.c_str()), 0);
}

TEST(StageJournalWalk, ANameFoundInTwoPlacesIsJudgedInEach) {
    // The copy's name before and after the renamed folder's, whichever the listing gives first.
    for (const char* copy_name : {"a-copy", "docs-copy", "zz-copy"}) {
        SCOPED_TRACE(copy_name);
        testing_support::TempDir parent;
        const testing_support::SaveInDocs save(parent.path() / "root");
        const fs::path& root = save.root;
        const fs::path& journal_file = save.journal;
        const std::string& copy = save.copy;
        const std::string& holder = save.holder;
        write_file(root / "docs" / "other.md", "another file\n");
        save.kill();
        if (::testing::Test::HasFatalFailure()) return;
        const std::string copied = "cp -a '" + (root / "docs").string() + "' '" + (root / copy_name).string() + "'";
        ASSERT_EQ(std::system(copied.c_str()), 0);
        fs::rename(root / "docs", root / "docs-moved");

        const platform::JournalSweep swept = platform::sweep_stage_journal(journal_file, root);

        EXPECT_TRUE(swept.error.empty()) << swept.error;
        for (const fs::path& folder : {root / "docs-moved", root / copy_name}) {
            SCOPED_TRACE(folder.string());
            ASSERT_TRUE(fs::exists(folder / "guide.md")) << "the user's file is not back";
            EXPECT_EQ(testing_support::read_file(folder / "guide.md"), "the user's guide\n");
            EXPECT_EQ(testing_support::read_file(folder / "other.md"), "another file\n");
            EXPECT_FALSE(fs::exists(folder / holder));
            EXPECT_FALSE(fs::exists(folder / copy));
        }
    }
}

}  // namespace stage_journal_walk_test
}  // namespace
