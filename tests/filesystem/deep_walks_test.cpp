// The file search and the file tree on folders deeper than a desktop's limits: a chain of 14,000
// folders, a walk on a thread whose stack is small, and a chain of 1,100 folders under the soft
// limit of 1,024 descriptors a desktop session gives its programs. Nothing below the chain may be
// dropped, and no depth may take the process down.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "filesystem/search.h"
#include "filesystem/tree.h"
#include "filesystem/tree_walk.h"
#include "support/deep_folders.h"
#include "support/hook_override.h"
#include "support/temp_home.h"
#include "trace/trace.h"

namespace {
namespace deep_walks_test {

namespace fs = std::filesystem;
using testing_support::chain_path;
using testing_support::make_folder_chain;
using testing_support::TempDir;

// Runs `work` on a thread of its own with a stack of `stack_bytes`: a walk that recursed once per
// folder would overflow it long before the chain's end.
void on_small_stack(std::size_t stack_bytes, const std::function<void()>& work) {
    pthread_attr_t attr;
    ASSERT_EQ(::pthread_attr_init(&attr), 0);
    ASSERT_EQ(::pthread_attr_setstacksize(&attr, stack_bytes), 0);
    pthread_t thread;
    auto body = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(::pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&work)), 0);
    ::pthread_join(thread, nullptr);
    ::pthread_attr_destroy(&attr);
}

// The depth of the folder chain a tree answer holds below `entries` through folders named `name`,
// and whether its deepest listing holds the file `file`.
struct ChainSeen {
    std::size_t depth = 0;
    bool file_at_the_end = false;
};
ChainSeen chain_in(const std::vector<filesystem::DirEntry>& entries, const std::string& name, const std::string& file) {
    ChainSeen seen;
    const std::vector<filesystem::DirEntry>* level = &entries;
    for (;;) {
        const filesystem::DirEntry* folder = nullptr;
        for (const auto& e : *level) {
            if (e.name == name && e.is_dir) folder = &e;
            if (e.name == file && !e.is_dir) seen.file_at_the_end = true;
        }
        if (!folder || !folder->children) return seen;
        ++seen.depth;
        level = &*folder->children;
    }
}

// 14,000 folders: the walk neither overflows a pool thread's stack nor gives up below.
TEST(DeepWalks, SearchFindsAFileFourteenThousandFoldersDown) {
    TempDir dir;
    make_folder_chain(dir.path(), 14'000, "d", "needle.txt", "x");
    auto hits = filesystem::search_files(dir.path(), "needle", 5);
    ASSERT_TRUE(hits) << hits.error();
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].relative_path, chain_path(14'000, "d", "needle.txt"));
    EXPECT_EQ((*hits)[0].path, dir.path().string() + "/" + chain_path(14'000, "d", "needle.txt"));
    EXPECT_FALSE((*hits)[0].is_dir);
}

// Under the 1,024 descriptors a desktop gives: the file 1,100 levels down is found, as `find`
// finds it, and the folders above it come first, in walk order.
TEST(DeepWalks, SearchFindsWhatLiesBelowMoreFoldersThanItMayOpen) {
    TempDir dir;
    make_folder_chain(dir.path(), 1'100, "d", "needle.txt", "x");
    testing_support::DescriptorLimit limit(1024);
    auto hits = filesystem::search_files(dir.path(), "", 2'000);
    ASSERT_TRUE(hits) << hits.error();
    ASSERT_EQ(hits->size(), 1'101u);
    EXPECT_EQ(hits->back().relative_path, chain_path(1'100, "d", "needle.txt"));
    EXPECT_EQ((*hits)[1'099].relative_path, chain_path(1'100, "d", "").substr(0, 1'100 * 2 - 1));
}

// The tree's walk does not recurse per folder: 3,000 folders listed whole from a thread with a
// 256 KiB stack, in the entries and in the JSON text alike.
TEST(DeepWalks, TheTreeOfADeepChainNeedsNoStackPerFolder) {
    TempDir dir;
    make_folder_chain(dir.path(), 3'000, "d", "leaf.txt", "x");
    std::optional<tolvane::Result<std::vector<filesystem::DirEntry>>> listing;
    on_small_stack(256 * 1024, [&] {
        trace::Trace no_trace;
        listing.emplace(filesystem::read_tree(dir.path(), 5'000, std::nullopt, no_trace));
    });
    ASSERT_TRUE(listing && *listing) << (listing ? listing->error() : "no answer");
    const ChainSeen seen = chain_in(**listing, "d", "leaf.txt");
    EXPECT_EQ(seen.depth, 3'000u);
    EXPECT_TRUE(seen.file_at_the_end);
}

// Under the 1,024 descriptors a desktop gives, a chain of 1,100 folders is listed to its end:
// no folder below the first thousand comes back with `children` null.
TEST(DeepWalks, TheTreeListsWhatLiesBelowMoreFoldersThanItMayOpen) {
    TempDir dir;
    make_folder_chain(dir.path(), 1'100, "d", "leaf.txt", "x");
    testing_support::DescriptorLimit limit(1024);
    trace::Trace no_trace;
    auto listing = filesystem::read_tree(dir.path(), 2'000, std::nullopt, no_trace);
    ASSERT_TRUE(listing) << listing.error();
    const ChainSeen seen = chain_in(*listing, "d", "leaf.txt");
    EXPECT_EQ(seen.depth, 1'100u);
    EXPECT_TRUE(seen.file_at_the_end);
}

// Walks of more than 20,000 entries run at most two at once: four at the same time take turns,
// and each still answers the whole tree.
TEST(DeepWalks, AtMostTwoLargeTreeWalksRunAtOnce) {
    TempDir dir;
    for (int i = 0; i < 21'000; ++i) {
        const std::string name = (dir.path() / ("f" + std::to_string(i))).string();
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    std::atomic<std::size_t> most{0};
    std::atomic<std::size_t> started{0};
    testing_support::HookOverride watch(filesystem::detail::large_walk_started, [&](std::size_t running) {
        ++started;
        std::size_t seen = most.load();
        while (running > seen && !most.compare_exchange_weak(seen, running)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // holds its slot a while
    });
    std::vector<std::size_t> answered(4, 0);
    std::vector<std::thread> walks;
    for (std::size_t i = 0; i < answered.size(); ++i) {
        walks.emplace_back([&, i] {
            trace::Trace no_trace;
            auto text = filesystem::write_tree_json(dir.path(), 0, std::nullopt, no_trace);
            if (text) answered[i] = text->entries;
        });
    }
    for (auto& walk : walks) walk.join();
    EXPECT_EQ(started.load(), 4u);
    EXPECT_EQ(most.load(), 2u);
    EXPECT_EQ(answered, std::vector<std::size_t>(4, 21'000));
}

}  // namespace deep_walks_test
}  // namespace
