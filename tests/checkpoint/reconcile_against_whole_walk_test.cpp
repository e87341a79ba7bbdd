// A reconcile after a hostile change answers the tree the whole walk answers for the same folder:
// nested repositories that appear where the one comparison might not look, `.git` entries that
// are links, and folders whose names the pre-scan treats specially.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "checkpoint/fixture.h"
#include "checkpoint/snapshot.h"
#include "checkpoint/snapshot_helpers.h"
#include "support/files.h"

namespace {
namespace reconcile_against_whole_walk_test {

namespace fs = std::filesystem;
using namespace checkpoint;
using namespace snapshot_helpers;
using testing_support::write_file;

using Step = std::function<void(const fs::path& folder)>;

// One hostile change and the name it is traced under. `change` gets the root of the folder under
// test and runs between the settling snapshot and the two snapshots that are compared.
struct Case {
    const char* name;
    Step change;
};

// `target` is stored in the link as written, so a relative one resolves from the link's own
// folder, not from the test's working directory. A failed assertion returns from this helper
// alone; the step that called it goes on.
void link(const fs::path& target, const fs::path& at) { ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at; }

TEST(ReconcileAgainstTheWholeWalk, HostileChangesAnswerTheWholeWalksTree) {
    const Case cases[] = {
        {".git a link to a repository folder, in a tracked folder",
         [](const fs::path& f) {
             fs::create_directories(f / "elsewhere" / ".git");
             write_file(f / "dir" / "sub" / "x.log", "x\n");
             // Read from dir/sub, the two `..` climb to the root, so the link ends at
             // elsewhere/.git. x.log matches the ignored `*.log`, so whether it is in the tree
             // depends on whether dir/sub counts as a repository, and both roads must decide that
             // alike.
             link("../../elsewhere/.git", f / "dir" / "sub" / ".git");
         }},
        {".git a link to a repository folder, in an untracked folder",
         [](const fs::path& f) {
             fs::create_directories(f / "elsewhere" / ".git");
             write_file(f / "u" / "x.log", "x\n");
             link("../elsewhere/.git", f / "u" / ".git");
         }},
        {".git a link to a gitfile, in a tracked folder",
         [](const fs::path& f) {
             write_file(f / "elsewhere" / "pointer", "gitdir: /nowhere\n");
             write_file(f / "dir" / "sub" / "x.log", "x\n");
             link("../../elsewhere/pointer", f / "dir" / "sub" / ".git");
         }},
        {"a dangling .git link in a tracked folder",
         [](const fs::path& f) {
             write_file(f / "dir" / "sub" / "x.log", "x\n");
             // No `missing` exists beside the link, so the name is there for lstat but not for
             // stat. Looking at the name and following it give different answers.
             link("missing", f / "dir" / "sub" / ".git");
         }},
        {"a repository in a folder named like a flag",
         [](const fs::path& f) {
             fs::create_directories(f / "-C" / ".git");
             write_file(f / "-C" / "x.log", "x\n");
         }},
        {"a repository under a tracked folder's untracked, otherwise empty folders",
         [](const fs::path& f) {
             fs::create_directories(f / "dir" / "e1" / "e2" / "r" / ".git");
             write_file(f / "dir" / "e1" / "e2" / "r" / "x.log", "x\n");
         }},
        {"a tracked folder replaced by a link to a repository",
         [](const fs::path& f) {
             fs::create_directories(f / "elsewhere2" / ".git");
             write_file(f / "elsewhere2" / "b.txt", "b2\n");
             // The folder has to go first, as symlink fails on a name that exists. Afterwards
             // dir/sub/b.txt, tracked before, can still be opened through the link, with other
             // text.
             fs::remove_all(f / "dir" / "sub");
             link("../elsewhere2", f / "dir" / "sub");
         }},
        {"a tracked file replaced by a folder holding a repository",
         [](const fs::path& f) {
             fs::remove(f / "dir" / "a.txt");
             fs::create_directories(f / "dir" / "a.txt" / ".git");
             write_file(f / "dir" / "a.txt" / "x.log", "x\n");
         }},
        {"a repository just above the depth left out, and a folder at it",
         [](const fs::path& f) {
             fs::path deep = f / "dir";
             // Adds TOO_DEEP_FOLDER - 2 levels below `dir`. Were the limit 5, depth would run 1,
             // 2, 3: dir/d/d/d is four deep and holds the repository, and the `d` made inside it
             // is the fifth level.
             for (std::size_t depth = 1; depth + 1 < TOO_DEEP_FOLDER; ++depth) deep /= "d";
             fs::create_directories(deep / ".git");
             write_file(deep / "x.log", "x\n");
             write_file(deep / "d" / "f.txt", "f\n");
         }},
    };
    for (const bool session : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (session ? " (session worktree)" : " (the user's folder)"));
            checkpoint_fixture::Workspace ws;
            const fs::path folder = session ? ws.add_session("case-x") : ws.folder();
            write_file(folder / "edit.txt", "old\n");
            write_file(folder / "dir" / "a.txt", "a\n");
            write_file(folder / "dir" / "sub" / "b.txt", "b\n");
            write_file(folder / ".gitignore", "*.log\n");
            auto repo = session ? open_worktree(folder) : open_folder(ws.gitdir(), folder);
            tree_of(snapshot_with(repo.get(), UNLIMITED_SNAPSHOT_BUDGET, reconcile_scope()));
            c.change(folder);
            write_file(folder / "edit.txt", "new\n");

            // The reconcile goes first, while no snapshot has yet seen the change. Paths are
            // compared before ids so that a failure names the files; equal ids cover contents and
            // modes as well.
            const std::string reconciled = tree_of(snapshot_with(repo.get(), UNLIMITED_SNAPSHOT_BUDGET, reconcile_scope()));
            const std::string whole = tree_of(snapshot_with(repo.get(), UNLIMITED_SNAPSHOT_BUDGET, SnapshotScope{}));
            const fs::path gitdir = ws.gitdir();
            EXPECT_EQ(tree_paths(gitdir, reconciled), tree_paths(gitdir, whole));
            EXPECT_EQ(reconciled, whole);
        }
    }
}

}  // namespace reconcile_against_whole_walk_test
}  // namespace
