// Measuring a tree deeper than any path the system takes at once: every file still counts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/dirfd.h"
#include "streamed_write/files.h"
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

}  // namespace files_hostile_test
}  // namespace
