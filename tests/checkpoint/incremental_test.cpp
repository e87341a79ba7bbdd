// The incremental scopes: a list of paths restaged one by one (unsafe paths left alone), and the
// reconcile that restages what differs from the index, falling back to the whole walk when the
// work tree holds a nested repository.
#include <gtest/gtest.h>

#include "checkpoint/checkpoint.h"
#include "tolvane_git/runner.h"
#include "checkpoint/fixture.h"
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

// A session worktree whose index holds seven entries, one for each way a path can be tracked:
// plain files, nested files, a file an ignore rule matches and an entry marked skip-worktree.
// `SetUp` does all its git work first and opens `repo` last, so the handle starts on the finished
// index. The expected trees below are those seven entries plus or minus what the test changes.
class SnapshotIncremental : public ::testing::Test {
protected:
    void SetUp() override {
        worktree = ws.add_session();
        write_file(worktree / "edit.txt", "old\n");
        write_file(worktree / "gone.txt", "gone\n");
        write_file(worktree / "dir" / "a.txt", "a\n");
        write_file(worktree / "dir" / "sub" / "b.txt", "b\n");
        write_file(worktree / "dir" / "hidden.txt", "h\n");
        write_file(worktree / ".gitignore", "*.log\ntracked.log\n");
        ws.commit_all(worktree, "base");
        // A tracked file that an ignore rule matches.
        write_file(worktree / "tracked.log", "t1\n");
        // Both patterns of `.gitignore` match this file, so a plain `git add` would refuse it;
        // once tracked, the rule no longer applies to it.
        git({"add", "-f", "tracked.log"});
        git({"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "log"});
        // The skip-worktree bit tells git not to look for the file on disk, so its absence must
        // not be read as a deletion.
        git({"update-index", "--skip-worktree", "dir/hidden.txt"});
        // Git is asked for the path because a linked worktree keeps its index in the repository's
        // own folder, not beside its files.
        index_file = git({"rev-parse", "--git-path", "index"});
        repo = open_worktree(worktree);
    }
    // The output comes back without its last newline: a blob written as "new\n" is compared with
    // "new".
    std::string git(const Strings& args) { return must_git(args, worktree); }
    std::vector<std::string> paths_of(const std::string& tree) { return tree_paths(ws.gitdir(), tree); }
    // Every call uses the fixture's one handle, so a second call in a test starts from what the
    // first left in the index.
    std::string snapshot_paths(const Strings& paths, const SnapshotBudget& budget = DEFAULT_SNAPSHOT_BUDGET) {
        return tree_of(snapshot_with(repo.get(), budget, paths_scope(paths)));
    }

    checkpoint_fixture::Workspace ws;
    fs::path worktree;
    fs::path index_file;
    // Declared last, so destroyed first: the handle is closed before the workspace it was opened
    // in goes away.
    libgit::Repository repo;
};

// One call with a path of each kind. Of the seven entries, `gone.txt`, `dir/a.txt` and
// `dir/sub/b.txt` go and nothing is added, which leaves four; naming the deleted `dir` is enough
// to drop the entries below it.
TEST_F(SnapshotIncremental, ListedPathsAreRestagedRemovedOrLeftAsTheirKindSays) {
    write_file(worktree / "edit.txt", "new\n");
    fs::remove(worktree / "gone.txt");
    write_file(worktree / "unlisted.txt", "not listed\n");
    fs::remove_all(worktree / "dir");  // with the hidden entry's folder
    write_file(worktree / "tracked.log", "t2\n");
    write_file(worktree / "new.log", "ignored and untracked\n");
    // The limit itself, with nothing added, already keeps the file out of the tree.
    sparse_file(worktree / "big.bin", MAX_SNAPSHOT_FILE_BYTES);
    write_file(worktree / "folder" / "inside.txt", "not added\n");

    const std::string tree = snapshot_paths(
        {"edit.txt", "gone.txt", "dir", "tracked.log", "new.log", "big.bin", "folder", "missing/never.txt"});
    // The deleted folder's hidden entry stays; the named folder's files are not added.
    EXPECT_EQ(paths_of(tree), (Strings{".gitignore", "dir/hidden.txt", "edit.txt", "tracked.log"}));
    EXPECT_EQ(git({"cat-file", "-p", tree + ":edit.txt"}), "new");
    EXPECT_EQ(git({"cat-file", "-p", tree + ":tracked.log"}), "t2");
    EXPECT_EQ(git({"ls-files", "-v", "dir/hidden.txt"}), "S dir/hidden.txt");
    // Git writes the same tree from the index file, so the snapshot saved its index and did not
    // only change it in memory.
    EXPECT_EQ(git({"write-tree"}), tree);
}

// A tracked file that grows too large is dropped, not kept with its old content, and
// `gone.txt/child.txt` is not picked up in place of the file it displaced: seven entries less two.
TEST_F(SnapshotIncremental, ALargeTrackedFileLosesItsEntryAndAFolderAtAFilesPathOnlyThatEntry) {
    sparse_file(worktree / "edit.txt", MAX_SNAPSHOT_FILE_BYTES);
    fs::remove(worktree / "gone.txt");
    write_file(worktree / "gone.txt" / "child.txt", "c\n");
    const std::string tree = snapshot_paths({"edit.txt", "gone.txt"});
    EXPECT_EQ(paths_of(tree), (Strings{".gitignore", "dir/a.txt", "dir/hidden.txt", "dir/sub/b.txt", "tracked.log"}));
}

TEST_F(SnapshotIncremental, GitPathsUnsafePathsAndAnEmptyListLeaveTheIndexAsItWas) {
    const std::string before_tree = git({"write-tree"});
    // `-s` lists modes and ids and `-v` the flags, so a lost skip-worktree bit would show here
    // though the tree stayed the same.
    const std::string before = git({"ls-files", "-s", "-v"});
    // Outside files that an unsafe path could reach.
    write_file(worktree.parent_path() / "x", "outside\n");
    write_file(worktree / "sub-repo" / ".git" / "config", "x\n");
    write_file(worktree / "edit.txt", "changed but not listed\n");
    fs::remove(worktree / "dir" / "a.txt");  // reachable only through "dir/./a.txt"

    LogCapture logs;
    // Refused as spelled, not tidied up first: were these normalised, `dir/./a.txt` would drop the
    // deleted file's entry and `dir/../edit.txt` would stage the changed one, and the tree would
    // differ.
    const Strings unsafe{"../x", "/etc/passwd", "", ".", "dir/./a.txt", "dir//a.txt", "dir/a.txt/", "dir/../edit.txt",
                         "..", ".git/HEAD", "sub-repo/.git/config", ".git"};
    EXPECT_EQ(snapshot_paths(unsafe), before_tree);
    EXPECT_EQ(git({"ls-files", "-s", "-v"}), before);
    EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "");
    EXPECT_TRUE(logs.contains("checkpoint snapshot left alone the listed path \"../x\""))
        << ::testing::PrintToString(logs.messages());
    EXPECT_TRUE(logs.contains("checkpoint snapshot left alone the listed path \"/etc/passwd\""));

    // An empty list means no paths, not all of them: the edit and the deletion above are still
    // unstaged.
    EXPECT_EQ(snapshot_paths({}), before_tree);
    EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "");
}

// Only a link on the way to the last name matters. `in/a.txt` is refused though it leads to a
// tracked file of the same work tree, while `out` and `file-link`, links themselves, are staged.
TEST_F(SnapshotIncremental, AListedPathThroughALinkedFolderIsLeftAloneWithAWarning) {
    const fs::path outside = ws.root() / "outside";
    write_file(outside / "secret.txt", "outside\n");
    fs::create_symlink(outside, worktree / "out");  // a link out of the work tree
    fs::create_symlink("dir", worktree / "in");     // a link to a folder of the work tree
    fs::create_symlink(outside / "secret.txt", worktree / "file-link");

    LogCapture logs;
    const std::string tree = snapshot_paths({"out/secret.txt", "in/a.txt", "in/sub/b.txt", "out/missing.txt", "out",
                                             "file-link"});
    // The links themselves are staged as links; nothing is read or removed through them.
    EXPECT_EQ(paths_of(tree), (Strings{".gitignore", "dir/a.txt", "dir/hidden.txt", "dir/sub/b.txt", "edit.txt",
                                       "file-link", "gone.txt", "out", "tracked.log"}));
    // 120000 is git's mode for a symbolic link, the first field `ls-files -s` prints.
    EXPECT_EQ(git({"ls-files", "-s", "out"}).substr(0, 6), "120000");
    EXPECT_EQ(git({"ls-files", "-s", "file-link"}).substr(0, 6), "120000");
    for (const std::string path : {"out/secret.txt", "in/a.txt", "in/sub/b.txt", "out/missing.txt"})
        EXPECT_TRUE(logs.contains("checkpoint snapshot left alone the listed path \"" + path + "\": a folder on it is a link"))
            << path << ::testing::PrintToString(logs.messages());
}

TEST_F(SnapshotIncremental, PathsOverBudgetOrCancelledWriteNothing) {
    write_file(worktree / "edit.txt", "new\n");
    write_file(worktree / "n1", "1");
    write_file(worktree / "n2", "2");
    const std::string before = read_file(index_file);
    // Four listed paths against three entries. `n3` was never written, yet it counts: the same
    // list without it fits the same budget at the end of the test.
    auto over = snapshot_with(repo.get(), SnapshotBudget{3, std::nullopt}, paths_scope({"edit.txt", "n1", "n2", "n3"}));
    // Running over the budget is an outcome of its own, not an error; so is being cancelled.
    ASSERT_TRUE(over.ok()) << over.error();
    EXPECT_EQ(over->kind, SnapshotOutcome::Kind::over_budget);
    EXPECT_EQ(read_file(index_file), before);

    CancelFlag cancel{true};
    auto cancelled = snapshot_tree_with(repo.get(), DEFAULT_SNAPSHOT_BUDGET, paths_scope({"edit.txt"}), cancel, {});
    ASSERT_TRUE(cancelled.ok());
    EXPECT_EQ(cancelled->kind, SnapshotOutcome::Kind::cancelled);
    EXPECT_EQ(read_file(index_file), before);
    // Both runs that stopped early must leave the count of index writes at zero.
    EXPECT_EQ(tolvane_git::INDEX_WRITES_IN_FLIGHT.load(), 0u);

    // The same handle then stages exactly what it is given.
    const std::string tree = snapshot_paths({"edit.txt", "n1", "n2"}, SnapshotBudget{3, std::nullopt});
    EXPECT_EQ(paths_of(tree), (Strings{".gitignore", "dir/a.txt", "dir/hidden.txt", "dir/sub/b.txt", "edit.txt",
                                       "gone.txt", "n1", "n2", "tracked.log"}));
}

TEST_F(SnapshotIncremental, ReconcileRestagesWhatDiffersAndCountsEachPathTwice) {
    write_file(worktree / "edit.txt", "new\n");
    fs::remove(worktree / "gone.txt");
    write_file(worktree / "deep" / "new.txt", "n\n");
    // Ignored, so not a difference: counted as a fourth path it would need eight entries, and the
    // budget of six below would fail.
    write_file(worktree / "skip.log", "ignored\n");
    // Three differing paths: six entries are needed.
    auto over = snapshot_with(repo.get(), SnapshotBudget{5, std::nullopt}, reconcile_scope());
    ASSERT_TRUE(over.ok()) << over.error();
    EXPECT_EQ(over->kind, SnapshotOutcome::Kind::over_budget);

    // Three paths counted twice make exactly six, so a budget that is just used up still passes.
    const std::string tree = tree_of(snapshot_with(repo.get(), SnapshotBudget{6, std::nullopt}, reconcile_scope()));
    EXPECT_EQ(paths_of(tree), (Strings{".gitignore", "deep/new.txt", "dir/a.txt", "dir/hidden.txt", "dir/sub/b.txt",
                                       "edit.txt", "tracked.log"}));
    // The letters stand in the staged column and the work tree column is blank: the index now
    // matches the files on disk.
    EXPECT_EQ(git({"status", "--porcelain"}), "A  deep/new.txt\nM  edit.txt\nD  gone.txt");
    // The whole walk agrees.
    EXPECT_EQ(tree_of(snapshot_tree(repo.get())), tree);
}

TEST_F(SnapshotIncremental, ReconcileOfAWorkTreeWithANestedRepositoryIsAWholeWalk) {
    write_file(worktree / "nested" / "inner.txt", "i\n");
    // An empty `.git` folder is enough to bring this case about. The expected tree holds
    // `nested/inner.txt` as an ordinary file, not one link entry for `nested`.
    fs::create_directories(worktree / "nested" / ".git");
    const std::string tree = tree_of(snapshot_with(repo.get(), DEFAULT_SNAPSHOT_BUDGET, reconcile_scope()));
    EXPECT_EQ(paths_of(tree), (Strings{".gitignore", "dir/a.txt", "dir/hidden.txt", "dir/sub/b.txt", "edit.txt",
                                       "gone.txt", "nested/inner.txt", "tracked.log"}));

    // A `.git` file with other text is no repository, but libgit2 will not stage the folder
    // either: the reconcile hands over to the whole walk, which adds its files.
    fs::remove_all(worktree / "nested");
    write_file(worktree / "odd" / "c.txt", "c\n");
    write_file(worktree / "odd" / ".git", "not a pointer\n");
    const std::string odd = tree_of(snapshot_with(repo.get(), DEFAULT_SNAPSHOT_BUDGET, reconcile_scope()));
    // `nested/inner.txt`, staged by the first snapshot, is gone again, so the whole walk also
    // drops entries whose files were deleted. The `.git` file itself is not staged.
    EXPECT_EQ(paths_of(odd), (Strings{".gitignore", "dir/a.txt", "dir/hidden.txt", "dir/sub/b.txt", "edit.txt",
                                      "gone.txt", "odd/c.txt", "tracked.log"}));
}

// The folder has no commit and no entries to begin with, so the first tree holds the listed file
// alone; the reconcile on the same handle then keeps `a.txt` and adds `b.txt`.
TEST(SnapshotIncrementalFolder, PathsOfTheUsersFolderStageThroughThePrivateRepository) {
    checkpoint_fixture::Workspace ws;
    write_file(ws.folder() / "a.txt", "a\n");
    write_file(ws.folder() / "b.txt", "b\n");
    auto repo = open_folder(ws.gitdir(), ws.folder());
    const std::string tree = tree_of(snapshot_with(repo.get(), DEFAULT_SNAPSHOT_BUDGET, paths_scope({"a.txt"})));
    EXPECT_EQ(tree_paths(ws.gitdir(), tree), (Strings{"a.txt"}));
    const std::string all = tree_of(snapshot_with(repo.get(), DEFAULT_SNAPSHOT_BUDGET, reconcile_scope()));
    EXPECT_EQ(tree_paths(ws.gitdir(), all), (Strings{"a.txt", "b.txt"}));
}

}  // namespace
