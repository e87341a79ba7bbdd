// A snapshot taken while the process is short of descriptors: the tree holds every file of the
// work tree as it stands, or the snapshot fails with the system's text. A file or folder that
// could not be opened for want of a descriptor is neither left out (a deletion in the next
// checkpoint, which a Save would carry into the user's folder) nor taken for a vanished work tree
// (the change status answered "nothing to save").
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "checkpoint/fixture.h"
#include "checkpoint/index_ahead.h"
#include "checkpoint/snapshot.h"
#include "checkpoint/snapshot_helpers.h"
#include "checkpoint/tree_blobs.h"
#include "support/few_descriptors.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using testing_support::write_file;

using tree_blobs::BlobsByPath;
using tree_blobs::blobs_of_tree;

// Another thread opens a file and closes it again, over and over (as a log or a watcher does),
// while each snapshot walks, compares, reads and stores files with few descriptors left; between
// rounds files are edited, added and deleted, freshly (libgit2 must hash them to compare).
TEST(SnapshotShortage, ASnapshotWhileAnotherThreadOpensAndClosesFilesHoldsEveryFileOrNamesTheShortage) {
    checkpoint_fixture::Workspace ws;
    const fs::path worktree = ws.add_session();
    BlobsByPath expected;
    const auto put = [&](const std::string& path, const std::string& bytes) {
        write_file(worktree / path, bytes);
        expected[path] = bytes;
    };
    for (int f = 0; f < 60; ++f) put("d" + std::to_string(f % 6) + "/sub" + std::to_string(f % 2) + "/f" + std::to_string(f) + ".txt",
                                     "base " + std::to_string(f) + "\n");
    ws.commit_all(worktree, "base");
    auto repo = snapshot_helpers::open_worktree(worktree);

    int wrong = 0, unnamed = 0, trees = 0;
    std::string wrong_at, unnamed_text;
    int edit = 0;
    for (std::size_t left = 1; left <= 30; ++left) {
        for (int round = 0; round < 8; ++round) {
            const std::string at = "descriptors left " + std::to_string(left) + ", round " + std::to_string(round) + ": ";
            for (int k = 0; k < 4; ++k, ++edit) {
                const int f = (edit * 7) % 60;
                put("d" + std::to_string(f % 6) + "/sub" + std::to_string(f % 2) + "/f" + std::to_string(f) + ".txt",
                    "edit " + std::to_string(edit) + "\n");
            }
            put("d" + std::to_string(edit % 6) + "/new" + std::to_string(edit) + ".txt", "new\n");
            if (const auto old = expected.find("d" + std::to_string((edit + 3) % 6) + "/new" + std::to_string(edit - 30) + ".txt");
                old != expected.end()) {
                fs::remove(worktree / old->first);
                expected.erase(old);
            }
            std::optional<tolvane::Result<std::optional<libgit::Tree>>> outcome;
            checkpoint::settle_index_helper();
            {
                testing_support::FewDescriptors shortage(left);
                ASSERT_TRUE(shortage.ok());
                {
                    const testing_support::DescriptorsComeAndGo other(2000, 1000);
                    outcome.emplace(checkpoint::worktree_snapshot(repo.get()));
                }
                checkpoint::settle_index_helper();
            }
            if (!outcome->ok()) {
                if (!testing_support::names_the_shortage(outcome->error())) {
                    ++unnamed;
                    unnamed_text = at + outcome->error();
                }
                continue;
            }
            if (!outcome->value()) {
                ++wrong;
                wrong_at = at + "no tree: the work tree taken for one that vanished";
                continue;
            }
            ++trees;
            const BlobsByPath got = blobs_of_tree(repo.get(), *git_tree_id(outcome->value()->get()));
            if (got != expected) {
                ++wrong;
                wrong_at = at + std::to_string(got.size()) + " files in the tree of " + std::to_string(expected.size());
                for (const auto& [path, bytes] : expected)
                    if (!got.count(path) || got.at(path) != bytes) {
                        wrong_at += ", first differing: " + path;
                        break;
                    }
            }
        }
    }
    EXPECT_EQ(wrong, 0) << wrong_at;
    EXPECT_EQ(unnamed, 0) << unnamed_text;
    EXPECT_GT(trees, 0);
    // With plenty the snapshot holds every file.
    auto plenty = checkpoint::snapshot_tree(repo.get());
    ASSERT_TRUE(plenty.ok()) << plenty.error();
    EXPECT_EQ(blobs_of_tree(repo.get(), plenty->tree), expected);
}

}  // namespace
