// Measuring and copying trees that try to escape or exhaust the walk: a tree deeper than any path
// the system takes at once (every file still counts, under a desktop's descriptor limit too), and a
// folder of the copy's destination swapped for a link while the copy runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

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

// A copy whose destination lies inside its own source (a folder attached that holds the app's own
// data folder) meets the destination while it walks: that folder is left out, as it holds nothing
// of the source but what the copy itself is making. Walked into, it is listed afresh at each level
// and the copy goes on making a copy of its own copy, one folder deeper each time, for as long as
// the disk takes folders. The copy runs in a child that is stopped as soon as it does.
TEST(CopyTreeHostile, ACopyIntoItsOwnSourceLeavesTheDestinationOut) {
    testing_support::TempDir temp;
    const fs::path source = temp.path() / "source";
    const fs::path destination = source / "inner" / "copy";
    testing_support::write_file(source / "inner" / "deeper" / "note.txt", "n");
    fs::create_directories(destination);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::uint64_t files = 0;
        const auto copied = streamed_write::copy_tree_counted(source, destination, files);
        ::_exit(copied && files == 1 ? 0 : 1);
    }
    // Its own copy inside the copy: the walk went into the destination.
    const fs::path recursed = destination / "inner" / "copy" / "inner";
    int status = 0;
    bool ended = false;
    bool went_in = false;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !ended && std::chrono::steady_clock::now() < deadline;) {
        ended = ::waitpid(child, &status, WNOHANG) == child;
        went_in = went_in || fs::exists(recursed);
        if (ended || went_in) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ASSERT_FALSE(went_in) << "the copy walked into its own destination";
    ASSERT_TRUE(ended) << "the copy did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(testing_support::read_file(destination / "inner" / "deeper" / "note.txt"), "n");
    EXPECT_FALSE(fs::exists(destination / "inner" / "copy"));
}

}  // namespace files_hostile_test
}  // namespace
