// Opening beneath a folder's descriptor: what stays beneath opens, what leads out fails, with the
// kernel's resolution and with the descriptor walk that stands in for it.
#include "platform/dirfd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_home.h"
#include "support/walk_beneath.h"

namespace {

namespace fs = std::filesystem;
using platform::Fd;

struct Case {
    const char* name;
    std::string below;
    int kernel_error;  // 0: opens
    int walk_error;
};

using testing_support::WalkAlways;

TEST(OpenBeneath, WhatLeadsOutOfTheRootFailsEitherWay) {
    testing_support::TempDir dir;
    const fs::path root = dir.path() / "root";
    fs::create_directories(root / "sub");
    std::ofstream(root / "sub" / "file.txt") << "in";
    std::ofstream(dir.path() / "secret.txt") << "out";
    fs::create_symlink("../secret.txt", root / "up");  // relative, leads out
    fs::create_symlink(dir.path() / "secret.txt", root / "abs");  // absolute
    fs::create_symlink("/proc/self/root", root / "proc");  // the whole file system
    fs::create_symlink("sub/file.txt", root / "near");  // relative, stays beneath
    fs::create_symlink("..", root / "sub" / "parent");  // back to the root itself
    std::string deep;
    for (int i = 0; i < 100; ++i) deep += (i ? "/d" : "d") + std::to_string(i);
    fs::create_directories(root / deep);

    const Case cases[] = {
        {"the root itself", "", 0, 0},
        {"a file two levels down", "sub/file.txt", 0, 0},
        {"a hundred folders down", deep, 0, 0},
        {"a relative link out", "up", EXDEV, ELOOP},
        {"an absolute link", "abs", EXDEV, ELOOP},
        {"a link to /proc/self/root", "proc" + dir.path().string() + "/secret.txt", EXDEV, ELOOP},
        {"dot-dot out", "../secret.txt", EXDEV, EXDEV},
        {"dot-dot after a link", "sub/parent/../secret.txt", EXDEV, EXDEV},
        {"an absolute path", (dir.path() / "secret.txt").string(), EXDEV, EXDEV},
        {"a link that stays beneath", "near", 0, ELOOP},
        {"missing", "sub/none.txt", ENOENT, ENOENT},
    };
    auto start = platform::open_folder(root);
    ASSERT_TRUE(start) << start.error().text();
    for (bool walk : {false, true}) {
        WalkAlways mode(walk);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (walk ? " (walk)" : " (kernel)"));
            const int expected = walk ? c.walk_error : c.kernel_error;
            for (int flags : {O_RDONLY, O_PATH}) {
                auto opened = platform::open_beneath(*start, c.below, flags);
                if (expected == 0) {
                    EXPECT_TRUE(opened) << opened.error().text();
                } else {
                    ASSERT_FALSE(opened);
                    EXPECT_EQ(opened.error().code, expected) << opened.error().text();
                }
            }
        }
    }
}

}  // namespace

namespace {

// A file's ends are read from one descriptor, fewer bytes for a short file; a pipe is refused
// without waiting for a writer, and a folder or a missing file is refused too.
TEST(PlatformDirfd, AFilesEndsAreReadWithoutWaitingOnAPipe) {
    testing_support::TempDir dir;
    const std::filesystem::path root = dir.path();
    {
        std::ofstream(root / "file") << "0123456789";
    }
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    const struct {
        std::size_t head, tail;
        std::string want_head, want_tail;
    } reads[] = {{4, 3, "0123", "789"}, {20, 20, "0123456789", "0123456789"}, {0, 0, "", ""}};
    for (const auto& r : reads) {
        auto ends = platform::read_regular_ends(root / "file", r.head, r.tail);
        ASSERT_TRUE(ends) << r.head;
        EXPECT_EQ(ends->size, 10u);
        EXPECT_EQ(ends->head, r.want_head);
        EXPECT_EQ(ends->tail, r.want_tail);
    }
    const struct {
        const char* name;
        int code;
    } refused[] = {{"pipe", EINVAL}, {"missing", ENOENT}, {"", EINVAL}};
    for (const auto& r : refused) {
        auto ends = platform::read_regular_ends(root / r.name, 4, 4);
        ASSERT_FALSE(ends) << r.name;
        EXPECT_EQ(ends.error().code, r.code) << r.name;
    }
}

}  // namespace
