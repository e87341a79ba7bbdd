// Folders nested 100 deep, which libgit2 refuses to walk into ("directory nesting too deep"): left
// out of every snapshot with a warning naming them, like a file too large, so checkpoints and
// restores of everything else go on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checkpoint/commit.h"
#include "checkpoint/fixture.h"
#include "checkpoint/restore.h"
#include "checkpoint/snapshot.h"
#include "checkpoint/snapshot_helpers.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using namespace checkpoint;
using namespace snapshot_helpers;
using checkpoint_fixture::must_git;
using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::write_file;

using Strings = std::vector<std::string>;

// `depth` folders named `name`, one inside the other.
std::string chain(int depth, const std::string& name = "d") {
    std::string out;
    for (int i = 0; i < depth; ++i) out += (i ? "/" : "") + name;
    return out;
}

const std::string DEEP = chain(100);       // the first depth libgit2 cannot enter
const std::string DEEPEST_KEPT = chain(99);

class DeepTree : public ::testing::Test {
protected:
    void SetUp() override {
        worktree = ws.add_session();
        write_file(worktree / "keep.txt", "keep\n");
        ws.commit_all(worktree, "base");
        write_file(worktree / DEEPEST_KEPT / "shallow.txt", "kept\n");
        write_file(worktree / DEEP / "lost.txt", "too deep\n");
    }
    std::string warning_for(const std::string& folder) const {
        return "checkpoint snapshot left out a folder nested 100 deep in " + quoted_worktree() + ": \"" + folder + "\"";
    }
    std::string quoted_worktree() const { return "\"" + worktree.string() + "\""; }
    Strings paths_of(const std::string& tree) const { return tree_paths(ws.gitdir(), tree); }

    checkpoint_fixture::Workspace ws;
    fs::path worktree;
};

TEST_F(DeepTree, EveryScopeLeavesTheDeepFolderOutWithAWarningAndKeepsTheRest) {
    // A chain that only a `.ignore` file hides from the walker, which libgit2 does not read.
    write_file(worktree / ".ignore", "hidden/\n");
    write_file(worktree / "hidden" / chain(99, "h") / "lost.txt", "also too deep\n");
    // An entry git itself put down there, which would make libgit2 walk in.
    must_git({"add", DEEP + "/lost.txt"}, worktree);
    auto repo = open_worktree(worktree);
    const Strings kept{".ignore", DEEPEST_KEPT + "/shallow.txt", "keep.txt"};

    LogCapture logs;
    const std::string cold = tree_of(snapshot_tree(repo.get()));
    EXPECT_EQ(paths_of(cold), kept);
    EXPECT_TRUE(logs.contains(warning_for(DEEP))) << ::testing::PrintToString(logs.messages());
    // Again, now that the index holds the shallow part of the chain.
    EXPECT_EQ(tree_of(snapshot_tree(repo.get())), cold);

    write_file(worktree / "keep.txt", "edited\n");
    const std::string reconciled = tree_of(snapshot_with(repo.get(), DEFAULT_SNAPSHOT_BUDGET, reconcile_scope()));
    EXPECT_EQ(paths_of(reconciled), kept);
    EXPECT_EQ(must_git({"cat-file", "-p", reconciled + ":keep.txt"}, worktree), "edited");
}

TEST_F(DeepTree, AListedFileInsideTheDeepFolderIsLeftOutAndItsEntryRemoved) {
    // An entry git itself put there: the listed path takes it out again.
    must_git({"add", DEEP + "/lost.txt"}, worktree);
    auto repo = open_worktree(worktree);
    LogCapture logs;
    const std::string tree = tree_of(
        snapshot_with(repo.get(), DEFAULT_SNAPSHOT_BUDGET, paths_scope({DEEP + "/lost.txt", DEEPEST_KEPT + "/shallow.txt"})));
    EXPECT_EQ(paths_of(tree), (Strings{DEEPEST_KEPT + "/shallow.txt", "keep.txt"}));
    EXPECT_TRUE(logs.contains(warning_for(DEEP + "/lost.txt"))) << ::testing::PrintToString(logs.messages());
    // The whole walk that follows is not stopped by an entry down there.
    EXPECT_EQ(tree_of(snapshot_tree(repo.get())), tree);
}

TEST_F(DeepTree, ANestedRepositoryWithADeepChainIsSnapshottedAgainAndAgain) {
    fs::remove_all(worktree / "d");
    const fs::path nested = worktree / "nested";
    fs::create_directories(nested / ".git");
    write_file(nested / chain(98) / "shallow.txt", "kept\n");
    write_file(nested / chain(99) / "lost.txt", "too deep\n");
    auto repo = open_worktree(worktree);

    LogCapture logs;
    const std::string first = tree_of(snapshot_tree(repo.get()));
    EXPECT_EQ(paths_of(first), (Strings{"keep.txt", "nested/" + chain(98) + "/shallow.txt"}));
    EXPECT_TRUE(logs.contains(warning_for("nested/" + chain(99)))) << ::testing::PrintToString(logs.messages());
    // libgit2 now walks into the nested folder, whose files the index holds.
    EXPECT_EQ(tree_of(snapshot_tree(repo.get())), first);
}

TEST_F(DeepTree, ACheckpointAndARestoreGoOnAndTheDeepFoldersStay) {
    // One more chain inside an ignored folder, which the restore's look at ignored files meets.
    write_file(worktree / ".gitignore", "ignored/\n");
    write_file(worktree / "ignored" / chain(99, "i") / "x.txt", "ignored and too deep\n");
    write_file(worktree / "keep.txt", "v1\n");
    auto made = create_checkpoint(worktree.native(), ws.gitdir(), {}, "first");
    ASSERT_TRUE(made.ok()) << made.error();
    ASSERT_TRUE(made->checkpoint.has_value());
    write_file(worktree / "keep.txt", "v2\n");

    auto restored = restore_checkpoint(ws.gitdir(), worktree.native(), made->checkpoint->id);
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_EQ(read_file(worktree / "keep.txt"), "v1\n");
    EXPECT_EQ(read_file(worktree / DEEP / "lost.txt"), "too deep\n");
    EXPECT_EQ(read_file(worktree / DEEPEST_KEPT / "shallow.txt"), "kept\n");
    EXPECT_EQ(read_file(worktree / "ignored" / chain(99, "i") / "x.txt"), "ignored and too deep\n");
}

}  // namespace
