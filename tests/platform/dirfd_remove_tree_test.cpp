// Removing a tree far deeper than the open-file limit: the walk holds a few descriptors at a time,
// whatever the depth, and takes everything.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "platform/dirfd.h"
#include "support/temp_home.h"

namespace {
namespace dirfd_remove_tree_test {

using platform::Fd;

// The descriptors open in this process right now.
int open_descriptors() {
    DIR* listing = ::opendir("/proc/self/fd");
    if (!listing) return -1;
    int count = 0;
    while (::readdir(listing)) ++count;
    ::closedir(listing);
    return count;
}

// `levels` folders named "d", one inside the other, the deepest holding a file; made one level at
// a time so no path grows long.
void make_deep_tree(const Fd& root, int levels) {
    Fd current(::openat(root.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < levels; ++i) {
        ASSERT_EQ(::mkdirat(current.get(), "d", 0700), 0) << "level " << i;
        current = Fd(::openat(current.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(current.get(), 0) << "level " << i;
    }
    Fd file(::openat(current.get(), "leaf.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(file.get(), 0);
}

TEST(RemoveTreeAt, FiveThousandLevelsGoWithAHandfulOfDescriptorsOpen) {
    testing_support::TempDir dir;
    auto root = platform::open_folder(dir.path());
    ASSERT_TRUE(root.ok());
    make_deep_tree(*root, 5'000);
    ASSERT_FALSE(HasFatalFailure());

    const int before = open_descriptors();
    std::atomic<bool> done{false};
    std::atomic<int> most{before};
    std::thread watcher([&] {
        while (!done.load()) {
            const int now = open_descriptors();
            most.store(std::max(most.load(), now));
        }
    });
    const bool removed = platform::remove_tree_at(*root, "d");
    done.store(true);
    watcher.join();

    EXPECT_TRUE(removed);
    EXPECT_EQ(platform::entry_kind_at(*root, "d").value(), platform::EntryKind::missing);
    // The tree's walk holds its folder, the folder above it and a listing; the rest is slack.
    EXPECT_LE(most.load() - before, 5) << "most open: " << most.load() << ", before: " << before;
}

TEST(RemoveTreeAt, WhatIsMissingOrPlainGoesAndSaysSo) {
    testing_support::TempDir dir;
    auto root = platform::open_folder(dir.path());
    ASSERT_TRUE(root.ok());
    Fd file(::openat(root->get(), "plain.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(file.get(), 0);
    ASSERT_EQ(::mkdirat(root->get(), "wide", 0700), 0);
    for (const char* name : {"a", "b", "c"}) ASSERT_EQ(::mkdirat(root->get(), (std::string("wide/") + name).c_str(), 0700), 0);
    ASSERT_EQ(::symlinkat("/", root->get(), "wide/b/to-root"), 0);

    EXPECT_TRUE(platform::remove_tree_at(*root, "missing"));
    EXPECT_TRUE(platform::remove_tree_at(*root, "plain.txt"));
    EXPECT_TRUE(platform::remove_tree_at(*root, "wide"));
    EXPECT_EQ(platform::entry_kind_at(*root, "wide").value(), platform::EntryKind::missing);
    EXPECT_EQ(platform::entry_kind_at(*root, "plain.txt").value(), platform::EntryKind::missing);
}

}  // namespace dirfd_remove_tree_test
}  // namespace
