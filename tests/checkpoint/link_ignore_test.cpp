// Links matched by a pattern that names folders only ("/*/"): git never applies such a pattern to a
// link, whatever the link points at, so every snapshot scope keeps them as git does, and a restore
// brings them back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "checkpoint/fixture.h"
#include "checkpoint/restore.h"
#include "checkpoint/snapshot.h"
#include "checkpoint/snapshot_helpers.h"
#include "support/files.h"

namespace {
namespace link_ignore_test {

namespace fs = std::filesystem;
using namespace checkpoint;
using namespace snapshot_helpers;
using checkpoint_fixture::must_git;
using testing_support::write_file;

using Strings = std::vector<std::string>;

class LinksAndFolderOnlyPatterns : public ::testing::Test {
protected:
    void SetUp() override {
        worktree = ws.add_session();
        write_file(worktree / "base.txt", "base\n");
        base = ws.commit_all(worktree, "base");
        write_file(worktree / "sub" / ".gitignore", "/*/\n");
        write_file(worktree / "sub" / "d" / "f.txt", "ignored\n");
        write_file(worktree / "x" / "in.txt", "in\n");
        write_file(worktree / "y.txt", "y\n");
        fs::create_symlink("../x", worktree / "sub" / "l1");
        fs::create_symlink("../y.txt", worktree / "sub" / "l2");
    }
    std::string session_git(const Strings& args) { return must_git(args, worktree); }
    // What git itself records for the folder as it is now.
    std::string git_tree() {
        session_git({"add", "-A"});
        return session_git({"write-tree"});
    }

    checkpoint_fixture::Workspace ws;
    fs::path worktree;
    std::string base;
};

const Strings KEPT = {"base.txt", "sub/.gitignore", "sub/l1", "sub/l2", "x/in.txt", "y.txt"};

TEST_F(LinksAndFolderOnlyPatterns, EveryScopeKeepsTheLinksAndLeavesOutTheFolderAsGitDoes) {
    struct Case {
        const char* name;
        SnapshotScope scope;
    };
    const std::vector<Case> cases = {
        {"cold", SnapshotScope{}},
        {"reconcile", SnapshotScope{SnapshotScope::Kind::reconcile, {}}},
        {"paths", SnapshotScope{SnapshotScope::Kind::paths,
                                {"sub/.gitignore", "sub/l1", "sub/l2", "sub/d/f.txt", "x/in.txt", "y.txt"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session_git({"read-tree", base});
        auto repo = open_worktree(worktree);
        static const CancelFlag never{false};
        const std::string tree = tree_of(snapshot_tree_with(repo.get(), DEFAULT_SNAPSHOT_BUDGET, c.scope, never, Progress{}));
        EXPECT_EQ(tree_paths(ws.gitdir(), tree), KEPT);
        EXPECT_EQ(session_git({"ls-tree", tree, "sub/l1"}).substr(0, 6), "120000");
        EXPECT_EQ(tree, git_tree());
    }
}

TEST_F(LinksAndFolderOnlyPatterns, ARestoreBringsTheLinksBack) {
    // The restore records the present state first, links included; going back to it brings them back.
    auto away = restore_checkpoint(ws.gitdir(), worktree.string(), base.substr(0, 8));
    ASSERT_TRUE(away.ok()) << away.error();
    ASSERT_FALSE(fs::is_symlink(worktree / "sub" / "l1"));
    const std::string reflog = ws.git_dir({"log", "-g", "--format=%H %s", "session/x-abc123"});
    const auto at = reflog.find(" Before restore");
    ASSERT_NE(at, std::string::npos) << reflog;
    const auto line = reflog.rfind('\n', at);
    const std::string safety = reflog.substr(line == std::string::npos ? 0 : line + 1, 40);

    auto back = restore_checkpoint(ws.gitdir(), worktree.string(), safety.substr(0, 8));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(fs::read_symlink(worktree / "sub" / "l1"), fs::path("../x"));
    EXPECT_EQ(fs::read_symlink(worktree / "sub" / "l2"), fs::path("../y.txt"));
}

}  // namespace link_ignore_test
}  // namespace
