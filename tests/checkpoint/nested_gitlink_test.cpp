// A nested repository that a git of someone else's staged as a submodule link (mode 160000): the
// agent ran `git add -A && git commit` in its session after making a repository in it, so the
// session's index holds `vendor/lib` as a link to the nested repository's commit, with no
// `.gitmodules`. The link names a commit that only the nested repository holds: kept in a
// checkpoint, the Save merges a link into `main` and writes an empty folder into the user's folder,
// and the nested repository's files are in no commit. A snapshot takes the nested repository's
// files as plain files of the outer tree in the link's place, on every road, and keeps doing so.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checkpoint/fixture.h"
#include "checkpoint/snapshot.h"
#include "checkpoint/snapshot_helpers.h"
#include "support/files.h"

namespace {
namespace nested_gitlink_test {

namespace fs = std::filesystem;
using namespace checkpoint;
using namespace snapshot_helpers;
using checkpoint_fixture::must_git;
using testing_support::write_file;

using Strings = std::vector<std::string>;

// A repository at `worktree/vendor/lib` holding `lib.c` (and `include/lib.h`) in a commit of its own.
void nested_repository(const fs::path& worktree) {
    const fs::path lib = worktree / "vendor" / "lib";
    write_file(lib / "lib.c", "int lib(void) { return 1; }\n");
    write_file(lib / "include" / "lib.h", "int lib(void);\n");
    must_git({"init", "-q", lib.string()});
    must_git({"-C", lib.string(), "add", "-A"});
    must_git({"-C", lib.string(), "-c", "user.name=A", "-c", "user.email=a@example.com", "commit", "-q", "-m", "lib"});
}

// `git ls-tree` of `path` in `tree`: "<mode> <type>" or "" when the tree holds nothing there.
std::string entry_at(const fs::path& gitdir, const std::string& tree, const std::string& path) {
    const std::string line = must_git({"--git-dir", gitdir.string(), "ls-tree", tree, "--", path});
    return line.substr(0, line.find(' ', line.find(' ') + 1));
}

TEST(NestedRepositoryStagedAsALink, TheSnapshotHoldsItsFilesInTheLinksPlaceOnEveryRoad) {
    struct Case {
        const char* name;
        bool settled_before;  // a snapshot of the session ran before the agent's commit
    };
    const Case cases[] = {{"the agent's commit is the session's first change", false},
                          {"a checkpoint ran before the agent's commit", true}};
    for (const Road& road : three_roads()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(road.name) + ": " + c.name);
            checkpoint_fixture::Workspace ws;
            const fs::path worktree = ws.add_session();
            write_file(worktree / "README.md", "readme\n");
            auto repo = open_worktree(worktree);
            if (c.settled_before) tree_of(snapshot_with(repo.get(), UNLIMITED_SNAPSHOT_BUDGET, reconcile_scope()));
            nested_repository(worktree);
            const std::string commit = ws.commit_all(worktree, "agent's own commit");
            ASSERT_EQ(entry_at(ws.gitdir(), commit, "vendor/lib").substr(0, 6), "160000") << "git staged no link";

            const Strings listed{"vendor/lib/lib.c", "vendor/lib/include/lib.h", "vendor/lib"};
            const std::string tree = tree_of(snapshot_with(repo.get(), UNLIMITED_SNAPSHOT_BUDGET, road.scope(listed)));
            EXPECT_EQ(tree_paths(ws.gitdir(), tree), (Strings{"README.md", "vendor/lib/include/lib.h", "vendor/lib/lib.c"}));
            EXPECT_EQ(entry_at(ws.gitdir(), tree, "vendor/lib"), "040000 tree");
            EXPECT_EQ(entry_at(ws.gitdir(), tree, "vendor/lib/lib.c"), "100644 blob");

            // The next snapshots keep the files, and take an edit of one.
            write_file(worktree / "vendor" / "lib" / "lib.c", "int lib(void) { return 2; }\n");
            const std::string next =
                tree_of(snapshot_with(repo.get(), UNLIMITED_SNAPSHOT_BUDGET, road.scope({"vendor/lib/lib.c"})));
            EXPECT_EQ(tree_paths(ws.gitdir(), next), (Strings{"README.md", "vendor/lib/include/lib.h", "vendor/lib/lib.c"}));
            EXPECT_EQ(must_git({"--git-dir", ws.gitdir().string(), "cat-file", "-p", next + ":vendor/lib/lib.c"}),
                      "int lib(void) { return 2; }");
        }
    }
}

// The user's folder, whose index a git run with the private repository staged the same way.
TEST(NestedRepositoryStagedAsALink, TheUsersFolderSnapshotHoldsItsFilesToo) {
    checkpoint_fixture::Workspace ws;
    write_file(ws.folder() / "README.md", "readme\n");
    nested_repository(ws.folder());
    must_git({"--git-dir", ws.gitdir().string(), "--work-tree", ws.folder().string(), "add", "-A"});
    ASSERT_EQ(must_git({"--git-dir", ws.gitdir().string(), "ls-files", "-s", "vendor/lib"}).substr(0, 6), "160000");

    auto repo = open_folder(ws.gitdir(), ws.folder());
    const std::string tree = tree_of(snapshot_with(repo.get(), UNLIMITED_SNAPSHOT_BUDGET, reconcile_scope()));
    EXPECT_EQ(tree_paths(ws.gitdir(), tree), (Strings{"README.md", "vendor/lib/include/lib.h", "vendor/lib/lib.c"}));
    EXPECT_EQ(entry_at(ws.gitdir(), tree, "vendor/lib"), "040000 tree");
}

// A link whose folder holds no repository (a submodule never checked out: an empty folder) names a
// commit the outer tree has no files for: it stays as it is.
TEST(NestedRepositoryStagedAsALink, ALinkWithoutARepositoryStays) {
    checkpoint_fixture::Workspace ws;
    const fs::path worktree = ws.add_session();
    nested_repository(worktree);
    ws.commit_all(worktree, "agent's own commit");
    fs::remove_all(worktree / "vendor" / "lib");
    fs::create_directories(worktree / "vendor" / "lib");
    auto repo = open_worktree(worktree);
    for (const Road& road : three_roads()) {
        SCOPED_TRACE(road.name);
        const std::string tree = tree_of(snapshot_with(repo.get(), UNLIMITED_SNAPSHOT_BUDGET, road.scope({"README.md"})));
        EXPECT_EQ(entry_at(ws.gitdir(), tree, "vendor/lib").substr(0, 6), "160000");
    }
}

}  // namespace nested_gitlink_test
}  // namespace
