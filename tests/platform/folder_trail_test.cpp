// The folder trail on real folders: a walk 300 folders down and back holds no more descriptors
// than its window, comes back up through ".." to the folders it came down from, refuses a link in
// place of a folder, and treats a folder moved away while the walk was below it as lost.
#include "platform/folder_trail.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "platform/dirfd.h"
#include "support/deep_folders.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace folder_trail_test {

namespace fs = std::filesystem;
using platform::FolderTrail;

// The inode of the folder the trail stands at, or 0.
ino_t inode_of(const FolderTrail& trail) {
    struct stat st {};
    return ::fstat(trail.current().get(), &st) == 0 ? st.st_ino : 0;
}

TEST(FolderTrail, GoesDownAndBackUpHoldingOnlyItsWindow) {
    testing_support::TempDir dir;
    testing_support::make_folder_chain(dir.path(), 300, "d");
    FolderTrail trail(platform::open_folder(dir.path()).value(), 8);
    std::vector<ino_t> down{inode_of(trail)};
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(trail.enter("d")) << i;
        EXPECT_LE(trail.open_count(), 9u);  // the window and the top
        down.push_back(inode_of(trail));
    }
    EXPECT_EQ(trail.depth(), 300u);
    EXPECT_FALSE(trail.enter("d"));  // the chain ends here
    for (int i = 300; i > 0; --i) {
        EXPECT_EQ(inode_of(trail), down[static_cast<std::size_t>(i)]) << i;
        ASSERT_TRUE(trail.leave());
        EXPECT_FALSE(trail.lost());
        EXPECT_LE(trail.open_count(), 9u);
    }
    EXPECT_EQ(inode_of(trail), down[0]);
    EXPECT_FALSE(trail.leave());
}

TEST(FolderTrail, ALinkInPlaceOfAFolderIsNotEntered) {
    testing_support::TempDir dir;
    fs::create_directories(dir.path() / "outside");
    fs::create_directory_symlink(dir.path() / "outside", dir.path() / "link");
    testing_support::write_file(dir.path() / "file", "x");
    FolderTrail trail(platform::open_folder(dir.path()).value());
    EXPECT_EQ(trail.enter("link").error().code, ENOTDIR);
    EXPECT_EQ(trail.enter("file").error().code, ENOTDIR);
    EXPECT_EQ(trail.enter("missing").error().code, ENOENT);
    EXPECT_EQ(trail.depth(), 0u);
}

// Folders closed on the way down are moved while the walk is below them: the trail comes back up
// through ".." while that is the folder it came down through, else looks it up again by name from
// its top; a folder found neither way is lost (the walk passes over the rest of it), and the trail
// finds its way again above it.
TEST(FolderTrail, FoldersMovedWhileTheWalkWasBelowThemAreFollowedOnlyBackToWhereItCameFrom) {
    testing_support::TempDir dir;
    testing_support::make_folder_chain(dir.path(), 6, "d");
    FolderTrail trail(platform::open_folder(dir.path()).value(), 2);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(trail.enter("d"));
    // dir/d/d moves up beside dir/d, and dir/d itself is renamed and replaced by a new folder.
    fs::rename(dir.path() / "d" / "d", dir.path() / "moved");
    fs::rename(dir.path() / "d", dir.path() / "old-d");
    fs::create_directories(dir.path() / "d");
    for (int i = 6; i > 2; --i) {
        ASSERT_TRUE(trail.leave());
        EXPECT_FALSE(trail.lost()) << i;
    }
    ASSERT_TRUE(trail.leave());
    EXPECT_EQ(trail.depth(), 1u);
    EXPECT_TRUE(trail.lost());
    EXPECT_EQ(trail.current().get(), -1);
    EXPECT_EQ(trail.enter("d").error().code, ESTALE);
    ASSERT_TRUE(trail.leave());
    EXPECT_EQ(trail.depth(), 0u);
    EXPECT_FALSE(trail.lost());
    EXPECT_TRUE(trail.enter("moved"));
}

TEST(FolderTrail, ListingsGiveKindsWithoutFollowingLinks) {
    testing_support::TempDir dir;
    fs::create_directories(dir.path() / "folder");
    testing_support::write_file(dir.path() / "file", "x");
    fs::create_directory_symlink(dir.path() / "folder", dir.path() / "link");
    auto top = platform::open_folder(dir.path());
    ASSERT_TRUE(top);
    auto entries = platform::list_entries(*top);
    ASSERT_TRUE(entries);
    std::map<std::string, platform::ListedKind> kinds;
    for (const auto& e : *entries) kinds[e.name] = platform::resolved_kind(*top, e);
    EXPECT_EQ(kinds, (std::map<std::string, platform::ListedKind>{{"file", platform::ListedKind::other},
                                                                  {"folder", platform::ListedKind::folder},
                                                                  {"link", platform::ListedKind::link}}));
    EXPECT_EQ(platform::kind_at(*top, "missing"), platform::ListedKind::unknown);
}

}  // namespace folder_trail_test
}  // namespace
