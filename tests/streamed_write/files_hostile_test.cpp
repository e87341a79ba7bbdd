// Measuring and copying trees that try to escape or exhaust the walk: a tree deeper than any path
// the system takes at once (every file still counts, under a desktop's descriptor limit too), and a
// folder of the copy's destination swapped for a link while the copy runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/dirfd.h"
#include "streamed_write/files.h"
#include "support/deep_folders.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/temp_home.h"

namespace {
namespace files_hostile_test {

namespace fs = std::filesystem;

// Builds `depth` nested folders named `name` below `top`, walking by descriptor (the full path
// passes PATH_MAX), and puts a 5-byte file "f" in the deepest one.
void deep_tree(const fs::path& top, int depth, const std::string& name) {
    int current = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(current, 0);
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(::mkdirat(current, name.c_str(), 0755), 0);
        const int next = ::openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(current);
        ASSERT_GE(next, 0);
        current = next;
    }
    const int file = ::openat(current, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, "12345", 5), 5);
    ::close(file);
    ::close(current);
}

TEST(TreeSizeHostile, ATreeDeeperThanAPathStillCountsEveryFile) {
    for (const int depth : {100, 1000}) {
        SCOPED_TRACE(depth);
        testing_support::TempDir temp;
        const fs::path top = temp.path() / "deep";
        fs::create_directories(top);
        deep_tree(top, depth, "abcdefgh");  // 9 bytes a level: 1000 levels pass 4096
        const auto size = streamed_write::tree_size(top);
        EXPECT_EQ(size.files, 1u);
        EXPECT_EQ(size.bytes, 5u);
    }
}

// Under the 1,024 descriptors a desktop gives, a file 1,100 folders down is counted, and a copy of
// that tree arrives whole.
TEST(TreeSizeHostile, ATreeDeeperThanTheDescriptorLimitIsMeasuredAndCopiedWhole) {
    testing_support::TempDir temp;
    const fs::path top = temp.path() / "deep";
    fs::create_directories(top);
    testing_support::make_folder_chain(top, 1'100, "d", "f", "12345");
    testing_support::DescriptorLimit limit(1024);
    const auto size = streamed_write::tree_size(top);
    EXPECT_EQ(size.files, 1u);
    EXPECT_EQ(size.bytes, 5u);
    std::uint64_t files = 0;
    const auto copied = streamed_write::copy_tree_counted(top, temp.path() / "copy", files);
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(files, 1u);
    EXPECT_EQ(streamed_write::tree_size(temp.path() / "copy").files, 1u);
}

// A folder the copy made in its destination is swapped for a link to an outside folder before the
// files go into it: nothing is written outside, and the files arrive in the folder the copy made.
TEST(CopyTreeHostile, AFolderOfTheDestinationSwappedForALinkTakesNoFileOut) {
    testing_support::TempDir temp;
    const fs::path source = temp.path() / "source";
    const fs::path destination = temp.path() / "destination";
    const fs::path outside = temp.path() / "outside";
    testing_support::write_file(source / "sub" / "a.txt", "a");
    testing_support::write_file(source / "sub" / "b.txt", "b");
    fs::create_directories(outside);
    bool swapped = false;
    testing_support::HookOverride swap(streamed_write::detail::before_copy_file, [&](const fs::path& to) {
        if (swapped || to.parent_path().filename() != "sub") return;
        swapped = true;
        fs::rename(destination / "sub", destination / "sub-moved");
        fs::create_directory_symlink(outside, destination / "sub");
    });
    std::uint64_t files = 0;
    const auto copied = streamed_write::copy_tree_counted(source, destination, files);
    EXPECT_TRUE(swapped);
    EXPECT_TRUE(fs::is_empty(outside));
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(files, 2u);
    EXPECT_EQ(testing_support::read_file(destination / "sub-moved" / "a.txt"), "a");
    EXPECT_EQ(testing_support::read_file(destination / "sub-moved" / "b.txt"), "b");
}

}  // namespace files_hostile_test
}  // namespace
