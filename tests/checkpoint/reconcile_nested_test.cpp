// The reconcile finds nested repositories from its one comparison of index and work tree, and
// must hand over to the whole walk exactly when a walk of the tree with the pre-scan's rules would
// have met one: in folders the comparison enters without looking for `.git` (those with tracked
// files), in untracked folders, and in folders that git's rules ignore but the pre-scan's do not.
//
// Which road a snapshot took shows in two marks: the whole walk adds a nested repository's files
// that the outer `.gitignore` ignores ("x.log"), and a reconcile counts a changed path twice, so
// one edit under a budget of one entry is over budget only there.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "checkpoint/fixture.h"
#include "checkpoint/snapshot.h"
#include "checkpoint/snapshot_helpers.h"
#include "support/files.h"

namespace {
namespace reconcile_nested_test {

namespace fs = std::filesystem;
using namespace checkpoint;
using namespace snapshot_helpers;
using testing_support::write_file;

using Strings = std::vector<std::string>;
using Step = std::function<void(const fs::path& worktree)>;

struct Case {
    const char* name;
    Step before;  // done before the settling snapshot
    Step change;  // done after it
    // The whole walk's mark, the file it adds; none: the reconcile itself answers.
    const char* whole_walk_adds;
};

void nothing(const fs::path&) {}

// A folder's access and modification times put back after `step`, as an unpacker or a sync tool
// may leave them.
Step keeping_times(const char* folder, Step step) {
    return [folder, step](const fs::path& worktree) {
        struct stat st {};
        ASSERT_EQ(::stat((worktree / folder).c_str(), &st), 0);
        step(worktree);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, (worktree / folder).c_str(), times, 0), 0);
    };
}

Step repository_at(const char* folder) {
    return [folder](const fs::path& worktree) { fs::create_directories(worktree / folder / ".git"); };
}

Step file(const char* path, const char* text) {
    return [path, text](const fs::path& worktree) { write_file(worktree / path, text); };
}

Step both(Step a, Step b) {
    return [a, b](const fs::path& worktree) {
        a(worktree);
        b(worktree);
    };
}

bool holds(const Strings& paths, const std::string& path) { return std::find(paths.begin(), paths.end(), path) != paths.end(); }

TEST(ReconcileNestedRepositories, TheWholeWalkTakesOverExactlyWhenThePreScanWouldHaveMetARepository) {
    const Case cases[] = {
        {"a repository appears in a tracked folder that is otherwise unchanged", file("dir/sub/x.log", "x\n"),
         repository_at("dir/sub"), "dir/sub/x.log"},
        {"the same with the folder's times put back", file("dir/sub/x.log", "x\n"),
         keeping_times("dir/sub", repository_at("dir/sub")), "dir/sub/x.log"},
        {"a .git file pointing at a git dir elsewhere", file("dir/sub/x.log", "x\n"),
         file("dir/sub/.git", "gitdir: ../../elsewhere\n"), "dir/sub/x.log"},
        {"a .git file with other text is no repository", file("dir/sub/x.log", "x\n"), file("dir/sub/.git", "not a pointer\n"),
         nullptr},
        {"deep in untracked folders below a tracked one", nothing,
         both(repository_at("dir/sub/deeper/inner"), file("dir/sub/deeper/inner/x.log", "x\n")),
         "dir/sub/deeper/inner/x.log"},
        {"deep in a folder that .gitignore ignores", nothing,
         both(repository_at("out.log/a/b"), file("out.log/a/b/f.txt", "f\n")), nullptr},
        {"in a tracked folder that only an .ignore file hides from the pre-scan", file(".ignore", "dir/\n"),
         repository_at("dir/sub"), nullptr},
    };
    checkpoint_fixture::Workspace ws;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path worktree = ws.add_session("case-" + std::to_string(&c - cases));
        write_file(worktree / "edit.txt", "old\n");
        write_file(worktree / "dir" / "a.txt", "a\n");
        write_file(worktree / "dir" / "sub" / "b.txt", "b\n");
        write_file(worktree / ".gitignore", "*.log\n");
        c.before(worktree);
        auto repo = open_worktree(worktree);
        tree_of(snapshot_with(repo.get(), UNLIMITED_SNAPSHOT_BUDGET, reconcile_scope()));
        c.change(worktree);
        write_file(worktree / "edit.txt", "new\n");

        if (c.whole_walk_adds) {
            const std::string tree = tree_of(snapshot_with(repo.get(), DEFAULT_SNAPSHOT_BUDGET, reconcile_scope()));
            EXPECT_TRUE(holds(tree_paths(ws.gitdir(), tree), c.whole_walk_adds));
            continue;
        }
        auto reconciled = snapshot_with(repo.get(), SnapshotBudget{1, std::nullopt}, reconcile_scope());
        ASSERT_TRUE(reconciled.ok()) << reconciled.error();
        EXPECT_EQ(reconciled->kind, SnapshotOutcome::Kind::over_budget);
        // The mark tells the roads apart: the whole walk counts the edit once.
        EXPECT_FALSE(tree_of(snapshot_with(repo.get(), SnapshotBudget{1, std::nullopt}, SnapshotScope{})).empty());
    }
}

// The user's own folder is no git repository, so the pre-scan's walk does not read `.gitignore`
// files while libgit2 does: a repository inside a folder that only `.gitignore` ignores is still
// one the pre-scan meets, and the whole walk adds its files.
TEST(ReconcileNestedRepositoriesOfTheUsersFolder, ARepositoryInAFolderOnlyGitRulesIgnoreIsStillAWholeWalk) {
    checkpoint_fixture::Workspace ws;
    write_file(ws.folder() / "a.txt", "a\n");
    write_file(ws.folder() / ".gitignore", "build/\n");
    auto repo = open_folder(ws.gitdir(), ws.folder());
    const std::string first = tree_of(snapshot_with(repo.get(), DEFAULT_SNAPSHOT_BUDGET, reconcile_scope()));
    EXPECT_EQ(tree_paths(ws.gitdir(), first), (Strings{".gitignore", "a.txt"}));

    write_file(ws.folder() / "build" / "lib" / "f.c", "int f;\n");
    fs::create_directories(ws.folder() / "build" / "lib" / ".git");
    const std::string tree = tree_of(snapshot_with(repo.get(), DEFAULT_SNAPSHOT_BUDGET, reconcile_scope()));
    EXPECT_EQ(tree_paths(ws.gitdir(), tree), (Strings{".gitignore", "a.txt", "build/lib/f.c"}));
}

}  // namespace reconcile_nested_test
}  // namespace
