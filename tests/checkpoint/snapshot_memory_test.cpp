// What a whole walk holds while it reads large files: the files near the size limit that several
// readers meet at once, and one such file among many small ones, each bounded by the resident peak
// it adds to this process (`VmHWM`, started again just before). The trees stay git's own, and the
// pack the large objects are written into passes `git fsck`. And what a reader thread holds in the
// allocator's heaps, which the allocator keeps resident after the thread, and the peak of a fresh
// folder of many small files, whose index grows after the comparison and the store freed theirs.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "checkpoint/blob_store.h"
#include "checkpoint/fixture.h"
#include "checkpoint/snapshot.h"
#include "checkpoint/snapshot_helpers.h"
#include "private_folders/repository_attributes.h"
#include "libgit/libgit.h"
#include "support/memory_use.h"

namespace {
namespace snapshot_memory_test {

namespace fs = std::filesystem;
using namespace snapshot_helpers;
using checkpoint_fixture::must_git;

// Just under the size limit, and incompressible: a file's compressed form is as large as the file.
constexpr std::size_t LARGE = 9'900'000;
static_assert(LARGE < checkpoint::MAX_SNAPSHOT_FILE_BYTES);

void put(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Bytes that do not compress, different for each `seed`.
std::string noise(std::size_t size, std::uint64_t seed) {
    std::string out(size, '\0');
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t i = 0; i < size; i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        for (std::size_t b = 0; b < 8 && i + b < size; ++b) out[i + b] = static_cast<char>(x >> (8 * b));
    }
    return out;
}

// Enough small files that the staging reads on all its threads (one a thread per 32 paths), after
// the large ones in path order, so each reader's first path is a large file.
void put_small_files(const fs::path& folder, int count) {
    for (int i = 0; i < count; ++i) put(folder / "small" / ("f" + std::to_string(i) + ".txt"), "small " + std::to_string(i) + "\n");
}

// git's tree of `folder`, through an index of a repository of its own that stores bytes as they are.
std::string git_tree_of(const fs::path& gitdir, const fs::path& folder) {
    must_git({"init", "--bare", "-q", gitdir.string()});
    must_git({"--git-dir", gitdir.string(), "config", "core.autocrlf", "false"});
    put(gitdir / "info" / "attributes", std::string(private_folders::STORE_AS_IS_ATTRIBUTES));
    const std::vector<std::string> at = {"--git-dir", gitdir.string(), "--work-tree", folder.string()};
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.begin(), at.begin(), at.end());
        return args;
    };
    must_git(with({"add", "-A"}));
    std::string tree = must_git(with({"write-tree"}));
    while (!tree.empty() && tree.back() == '\n') tree.pop_back();
    return tree;
}

// The cold snapshot of the workspace's folder, and how much it raised this process's resident peak.
struct Snapshotted {
    std::string tree;
    std::uint64_t peak_growth = 0;
};

Snapshotted snapshot_measured(const checkpoint_fixture::Workspace& ws) {
    auto repo = open_folder(ws.gitdir(), ws.folder());
    static const checkpoint::CancelFlag never{false};
    // What earlier tests freed goes back first, so what this snapshot holds is counted afresh.
    ::malloc_trim(0);
    testing_support::reset_peak(::getpid());
    const std::uint64_t before = testing_support::status_bytes(::getpid(), "VmRSS:");
    auto outcome = checkpoint::snapshot_tree_with(repo.get(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET, {}, never, {});
    const std::uint64_t peak = testing_support::status_bytes(::getpid(), "VmHWM:");
    return Snapshotted{tree_of(outcome), peak > before ? peak - before : 0};
}

bool peaks_say_nothing() {
    return testing_support::resident_size_counts_sanitizer_shadow;
}

// Eight files near the limit come first in path order, one for each reader: every reader held its
// file, the file's compressed form and a copy of that waiting to be written, and kept them for the
// rest of the walk (some 240 MB at once).
TEST(SnapshotMemory, LargeFilesMetByEveryReaderAtOnceAreHeldAFewAtATime) {
    if (peaks_say_nothing()) GTEST_SKIP() << "the resident size counts the sanitizer's shadow here";
    checkpoint_fixture::Workspace ws;
    for (int i = 0; i < 8; ++i) put(ws.folder() / "big" / ("b" + std::to_string(i) + ".bin"), noise(LARGE, 1 + i));
    put_small_files(ws.folder(), 300);
    const std::string expected = git_tree_of(ws.root() / "reference.git", ws.folder());

    const Snapshotted got = snapshot_measured(ws);
    EXPECT_EQ(got.tree, expected);
    std::cout << "peak growth " << got.peak_growth << " bytes for 8 files of " << LARGE << "\n";
    EXPECT_LT(got.peak_growth, 4 * LARGE);
    ws.expect_fsck_clean();
}

// One file near the limit among many small ones costs about itself and its compressed form while
// it is read, and nothing after: the reader that met it kept both, and the copy of its compressed
// form, while the index grew by an entry for every file.
TEST(SnapshotMemory, OneLargeFileAmongManySmallOnesCostsAboutTwiceItsSizeOnce) {
    if (peaks_say_nothing()) GTEST_SKIP() << "the resident size counts the sanitizer's shadow here";
    std::uint64_t growth[2] = {0, 0};
    for (const bool with_large : {false, true}) {
        checkpoint_fixture::Workspace ws;
        put_small_files(ws.folder(), 5000);
        if (with_large) put(ws.folder() / "small" / "f2500.bin", noise(LARGE, 99));
        const std::string expected = git_tree_of(ws.root() / "reference.git", ws.folder());
        const Snapshotted got = snapshot_measured(ws);
        EXPECT_EQ(got.tree, expected);
        growth[with_large] = got.peak_growth;
    }
    std::cout << "peak growth " << growth[0] << " bytes without the large file, " << growth[1] << " with it\n";
    EXPECT_LT(growth[1], growth[0] + 5 * LARGE / 2);
}

// A reader's scratch (zlib's streams for three sizes of content, the compressed bytes, the objects
// waiting to be written) held some 400 KB of the allocator's heap of the reader's thread, which the
// allocator does not give back after the thread: eight readers left over a megabyte resident.
TEST(SnapshotMemory, AReadersScratchHoldsNothingInTheAllocatorsHeaps) {
    if (testing_support::resident_size_counts_freed_blocks || peaks_say_nothing())
        GTEST_SKIP() << "the sanitizer's allocator counts blocks its own way here";
    checkpoint_fixture::Workspace ws;
    auto repo = open_folder(ws.gitdir(), ws.folder());
    auto opened = checkpoint::BlobStore::open(repo.get(), checkpoint::BlobStore::PACK_FROM);
    ASSERT_TRUE(opened.ok()) << opened.error();
    std::unique_ptr<checkpoint::BlobStore> store = std::move(opened).value();
    // One content of each size the scratch keeps a stream for.
    const std::vector<std::string> contents = {"small\n", noise(8 * 1024, 1), noise(200 * 1024, 2)};
    std::vector<git_oid> ids(contents.size());
    for (std::size_t i = 0; i < contents.size(); ++i) ASSERT_TRUE(checkpoint::blob_id(&ids[i], contents[i]).ok());
    const std::size_t before = ::mallinfo2().uordblks;
    std::size_t held = 0;
    {
        checkpoint::BlobStore::Scratch scratch;
        for (std::size_t i = 0; i < contents.size(); ++i) ASSERT_TRUE(store->store(scratch, ids[i], contents[i]).ok());
        const std::size_t during = ::mallinfo2().uordblks;
        held = during > before ? during - before : 0;
        ASSERT_TRUE(store->flush(scratch).ok());
    }
    ASSERT_TRUE(store->finish().ok());
    std::cout << "a scratch held " << held << " bytes of the allocator's heap\n";
    EXPECT_LT(held, 32u * 1024);
    EXPECT_EQ(store->written(), contents.size());
    ws.expect_fsck_clean();
}

}  // namespace snapshot_memory_test
}  // namespace
