// A burst of the same checkpoint request, as the app's commands send it when several events of a
// session come at once: each on its own thread with its own handle, meeting under the session's
// index lock, with few descriptors left in the whole process. Each checkpoint made holds every
// file of the session as it stands and follows the one before; one not made names the shortage.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint/commit.h"
#include "checkpoint/fixture.h"
#include "checkpoint/index_ahead.h"
#include "checkpoint/setup.h"
#include "checkpoint/snapshot_helpers.h"
#include "checkpoint/tree_blobs.h"
#include "support/few_descriptors.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using testing_support::write_file;

constexpr int THREADS = 8;

TEST(CheckpointBurst, EightLockedCheckpointsOfOneSessionWithFewDescriptorsEachHoldEveryFileOrNameTheShortage) {
    checkpoint_fixture::Workspace ws;
    const fs::path worktree = ws.add_session("x-burst1");
    const std::string branch = "refs/heads/session/x-burst1";
    tree_blobs::BlobsByPath expected;
    const auto put = [&](const std::string& path, const std::string& bytes) {
        write_file(worktree / path, bytes);
        expected[path] = bytes;
    };
    for (int f = 0; f < 24; ++f) put("d" + std::to_string(f % 4) + "/f" + std::to_string(f) + ".txt", "base\n");
    ws.commit_all(worktree, "base");
    auto repo = snapshot_helpers::open_worktree(worktree);
    std::vector<std::string> wrong;
    int made = 0, named = 0;
    for (std::size_t left = 0; left <= 16; ++left) {
        const std::string at = "left " + std::to_string(left) + ": ";
        const int n = static_cast<int>(left);
        put("d" + std::to_string(n % 4) + "/f" + std::to_string(n % 24) + ".txt", "edit " + std::to_string(n) + "\n");
        put("d" + std::to_string((n + 1) % 4) + "/new" + std::to_string(n) + ".txt", "new\n");
        if (n >= 2) {
            const std::string old = "d" + std::to_string((n - 1) % 4) + "/new" + std::to_string(n - 2) + ".txt";
            fs::remove(worktree / old);
            expected.erase(old);
        }
        const std::string before = ws.git_dir({"rev-parse", branch});
        std::vector<std::optional<tolvane::Result<checkpoint::CreateCheckpointResult>>> outcomes(THREADS);
        checkpoint::settle_index_helper();
        {
            testing_support::FewDescriptors shortage(left);
            ASSERT_TRUE(shortage.ok());
            std::vector<std::thread> burst;
            for (int t = 0; t < THREADS; ++t)
                burst.emplace_back([&, t] {
                    outcomes[t].emplace(checkpoint::take_checkpoint(worktree.native(), ws.gitdir(), {}, "Turn"));
                });
            for (std::thread& thread : burst) thread.join();
            checkpoint::settle_index_helper();
        }
        for (const auto& outcome : outcomes) {
            if (outcome->ok()) continue;
            if (testing_support::names_the_shortage(outcome->error()))
                ++named;
            else
                wrong.push_back(at + outcome->error());
        }
        // Every commit the burst made, oldest first: each one's files are the session's.
        std::istringstream made_now(ws.git_dir({"rev-list", "--reverse", before + ".." + branch}));
        std::string previous = before;
        for (std::string id; std::getline(made_now, id);) {
            ++made;
            if (ws.git_dir({"rev-parse", id + "^"}) != previous) wrong.push_back(at + id + " does not follow " + previous);
            previous = id;
            git_oid oid{};
            ASSERT_EQ(git_oid_fromstr(&oid, id.c_str()), 0);
            git_commit* commit = nullptr;
            ASSERT_EQ(git_commit_lookup(&commit, repo.get(), &oid), 0);
            const libgit::Commit held(commit);
            if (tree_blobs::blobs_of_tree(repo.get(), *git_commit_tree_id(held.get())) != expected)
                wrong.push_back(at + id + " does not hold the session's files");
        }
    }
    std::string all;
    for (const std::string& line : wrong) all += line + "\n";
    EXPECT_TRUE(wrong.empty()) << all;
    EXPECT_GT(made, 0);
    EXPECT_GT(named, 0) << "no checkpoint met the shortage";
}

}  // namespace
