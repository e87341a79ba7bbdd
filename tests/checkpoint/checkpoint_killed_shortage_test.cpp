// A process killed (SIGKILL) while its checkpoints fail, one after another, for want of
// descriptors: whatever its snapshot had left of the index (written, half written, a lock), the
// next checkpoint, with plenty, holds every file of the session as it stands.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "checkpoint/commit.h"
#include "checkpoint/fixture.h"
#include "checkpoint/index_ahead.h"
#include "checkpoint/snapshot_helpers.h"
#include "checkpoint/tree_blobs.h"
#include "support/few_descriptors.h"
#include "support/files.h"
#include "support/limited_child.h"

namespace {

namespace fs = std::filesystem;
using testing_support::write_file;

// The checkpoint after the kill, made by a process of its own, as the app started again makes it:
// a lock the killed process left is then an earlier run's, which the first look takes away (in the
// killed one's own run a young, closed lock may be a live writer's about to rename it into place,
// and is left alone). Answers the checkpoint's failure, empty when it was made.
std::string checkpoint_in_a_new_run(const fs::path& worktree, const fs::path& gitdir) {
    return testing_support::run_in_child([&]() -> std::string {
        auto made = checkpoint::create_checkpoint(worktree.native(), gitdir, {}, "after the kill");
        checkpoint::settle_index_helper();
        return made.ok() ? "" : (made.error().empty() ? "failed" : made.error());
    });
}

TEST(CheckpointKilledShortage, ACheckpointAfterAKillAmidShortageFailuresHoldsEveryFile) {
    checkpoint_fixture::Workspace ws;
    const fs::path worktree = ws.add_session("x-kill01");
    const std::string branch = "refs/heads/session/x-kill01";
    tree_blobs::BlobsByPath expected;
    const auto put = [&](const std::string& path, const std::string& bytes) {
        write_file(worktree / path, bytes);
        expected[path] = bytes;
    };
    for (int f = 0; f < 40; ++f) put("d" + std::to_string(f % 5) + "/s" + std::to_string(f % 2) + "/f" + std::to_string(f) + ".txt", "base\n");
    ws.commit_all(worktree, "base");
    auto repo = snapshot_helpers::open_worktree(worktree);
    ASSERT_TRUE(checkpoint::create_checkpoint(worktree.native(), ws.gitdir(), {}, "first").ok());
    // How long one checkpoint short of descriptors takes here: the kills land across a few.
    checkpoint::settle_index_helper();
    const auto began = std::chrono::steady_clock::now();
    {
        testing_support::FewDescriptors shortage(4);
        (void)checkpoint::create_checkpoint(worktree.native(), ws.gitdir(), {}, "timed");
    }
    const auto one = std::chrono::steady_clock::now() - began;
    checkpoint::settle_index_helper();
    std::vector<std::string> wrong;
    for (int round = 0; round < 16; ++round) {
        const std::string at = "kill " + std::to_string(round) + ": ";
        for (int k = 0; k < 3; ++k) {
            const int f = (round * 7 + k * 13) % 40;
            put("d" + std::to_string(f % 5) + "/s" + std::to_string(f % 2) + "/f" + std::to_string(f) + ".txt",
                "round " + std::to_string(round) + "\n");
        }
        put("d" + std::to_string(round % 5) + "/new" + std::to_string(round) + ".txt", "new\n");
        put("fresh" + std::to_string(round) + "/inner/a.txt", "fresh\n");
        if (round > 0) {
            const std::string old = "d" + std::to_string((round - 1) % 5) + "/new" + std::to_string(round - 1) + ".txt";
            fs::remove(worktree / old);
            expected.erase(old);
        }
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (std::size_t left = 0;; left = (left + 1) % 12) {
                testing_support::FewDescriptors shortage(left);
                (void)checkpoint::create_checkpoint(worktree.native(), ws.gitdir(), {}, "doomed");
            }
        }
        std::this_thread::sleep_for(one * (1 + round % 4) + one * round / 8);
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (const std::string failed = checkpoint_in_a_new_run(worktree, ws.gitdir()); !failed.empty()) {
            wrong.push_back(at + failed);
            continue;
        }
        const std::string tip = ws.git_dir({"rev-parse", branch});
        git_oid oid{};
        ASSERT_EQ(git_oid_fromstr(&oid, tip.c_str()), 0);
        git_commit* commit = nullptr;
        ASSERT_EQ(git_commit_lookup(&commit, repo.get(), &oid), 0);
        const libgit::Commit held(commit);
        if (tree_blobs::blobs_of_tree(repo.get(), *git_commit_tree_id(held.get())) != expected)
            wrong.push_back(at + "the checkpoint after the kill does not hold the session's files");
    }
    std::string all;
    for (const std::string& line : wrong) all += line + "\n";
    EXPECT_TRUE(wrong.empty()) << all;
}

}  // namespace
