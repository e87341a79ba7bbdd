// The whole-folder snapshot and the per-turn restaging answer git's own tree: generated folders of
// 10,000, 50,000 and 100,000 files with ignore rules (at the top and in a folder), live, dangling
// and folder links, executables, empty files, nested repositories and names that are not UTF-8,
// snapshotted cold, then changed (edits, deletions, new files, mode changes, a file turned link,
// a link turned file, a folder turned file) and restaged, each tree compared with
// `git add -A && git write-tree` on a copy of the folder. The copy's nested repositories lose
// their `.git` folders, since the snapshot takes their files as plain files where git would make
// them submodule links.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "checkpoint/fixture.h"
#include "checkpoint/snapshot_helpers.h"
#include "private_folders/repository_attributes.h"
#include "support/files.h"

namespace {
namespace tree_equality_test {

namespace fs = std::filesystem;
using namespace checkpoint;
using namespace snapshot_helpers;
using checkpoint_fixture::must_git;

constexpr int FILES_PER_FOLDER = 250;
const std::vector<std::string> NESTED = {"vendor/alpha", "d003/e1/beta"};

// A file written with no intermediate checks (the folder exists): generation of 100,000 files
// through the test support's helper costs more than the snapshot under test.
void put(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string content_of(int n) {
    std::string text = "file " + std::to_string(n) + "\n";
    // Every 97th file some 40 KiB, so larger files take their own path through compression.
    if (n % 97 == 0)
        for (int line = 0; line < 2000; ++line) text += "line " + std::to_string(line * n) + " of a larger file\n";
    return text;
}

void fill(const fs::path& root, int files) {
    for (int n = 0; n < files; ++n) {
        const int folder = n / FILES_PER_FOLDER;
        const fs::path dir = root / ("d" + std::to_string(1000 + folder).substr(1)) / ("e" + std::to_string(folder % 3));
        if (n % FILES_PER_FOLDER == 0) fs::create_directories(dir);
        const fs::path file = dir / ("f" + std::to_string(n) + (n % 41 == 0 ? ".log" : n % 43 == 0 ? ".tmp" : ".txt"));
        put(file, n % 89 == 0 ? std::string() : content_of(n));
        if (n % 50 == 0) ::chmod(file.c_str(), 0755);
    }
    put(root / ".gitignore", "*.log\nbuild/\n!d000/e0/f0.log\n");
    put(root / "d002" / ".gitignore", "*.tmp\n");
    fs::create_directories(root / "build" / "out");
    put(root / "build" / "out" / "a.o", "object\n");
    fs::create_symlink("d000/e0/f1.txt", root / "link-to-file");
    fs::create_symlink("missing/target", root / "dangling-link");
    fs::create_symlink("d001", root / "link-to-folder");
    put(root / std::string("caf\xE9.txt"), "latin-1 name\n");
    fs::create_directories(root / std::string("\xFF\xFE folder"));
    put(root / std::string("\xFF\xFE folder") / "inside.txt", "under a name that is not UTF-8\n");
    fs::create_directories(root / "empty-folder");
    for (const std::string& nested : NESTED) {
        const fs::path inner = root / nested;
        fs::create_directories(inner / "src");
        put(inner / "src" / "main.c", "int main(void) { return 0; }\n");
        put(inner / ".gitignore", "*.bin\n");
        put(inner / "data.bin", "ignored inside\n");
        put(inner / "readme.txt", nested + "\n");
        must_git({"init", "-q"}, inner);
    }
}

// The same changes in both folders; `round` makes each round's changes differ.
void change(const fs::path& root, int files, int round) {
    const auto path_of = [&](int n) {
        const int folder = n / FILES_PER_FOLDER;
        return root / ("d" + std::to_string(1000 + folder).substr(1)) / ("e" + std::to_string(folder % 3)) /
               ("f" + std::to_string(n) + (n % 41 == 0 ? ".log" : n % 43 == 0 ? ".tmp" : ".txt"));
    };
    for (int n = round; n < files; n += 1000) put(path_of(n), "edited in round " + std::to_string(round) + "\n");
    for (int n = 500 + round; n < files; n += 997) fs::remove(path_of(n));
    for (int n = 700 + round; n < files; n += 1999) ::chmod(path_of(n).c_str(), round % 2 ? 0644 : 0755);
    fs::create_directories(root / ("new-" + std::to_string(round)));
    for (int n = 0; n < 50; ++n) put(root / ("new-" + std::to_string(round)) / ("n" + std::to_string(n)), "new\n");
    put(root / "vendor" / "alpha" / "src" / ("added" + std::to_string(round) + ".c"), "int x;\n");
    if (round == 1) {
        fs::remove(root / "link-to-file");
        put(root / "link-to-file", "a file now\n");
        fs::remove(path_of(2));
        fs::create_symlink("f1.txt", path_of(2));
        fs::remove_all(root / "d001" / "e1");
        put(root / "d001" / "e1", "a folder turned file\n");
    } else {
        fs::remove(root / "dangling-link");
        fs::create_symlink("d000", root / "dangling-link");
        put(root / std::string("caf\xE9.txt"), "edited latin-1 name\n");
    }
}

class SnapshotTreeEquality : public ::testing::TestWithParam<int> {
protected:
    // git's tree of the copy at `reference`, through the index in `ref_gitdir`.
    std::string git_tree() {
        const std::vector<std::string> at = {"--git-dir", ref_gitdir.string(), "--work-tree", reference.string()};
        auto with = [&](std::vector<std::string> args) {
            args.insert(args.begin(), at.begin(), at.end());
            return args;
        };
        must_git(with({"add", "-A"}));
        return must_git(with({"write-tree"}));
    }

    checkpoint_fixture::Workspace ws;
    fs::path reference;
    fs::path ref_gitdir;
};

TEST_P(SnapshotTreeEquality, ColdAndRestagedTreesAreGitsTrees) {
    const int files = GetParam();
    const fs::path worktree = ws.add_session();
    fill(worktree, files);

    reference = ws.root() / "reference";
    ref_gitdir = ws.root() / "reference.git";
    must_git({"init", "--bare", "-q", ref_gitdir.string()});
    must_git({"--git-dir", ref_gitdir.string(), "config", "core.autocrlf", "false"});
    fs::create_directories(ref_gitdir / "info");
    put(ref_gitdir / "info" / "attributes", std::string(private_folders::STORE_AS_IS_ATTRIBUTES));
    fs::copy(worktree, reference, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    ASSERT_TRUE(fs::is_regular_file(reference / ".git"));
    fs::remove(reference / ".git");
    for (const std::string& nested : NESTED) fs::remove_all(reference / nested / ".git");

    auto repo = open_worktree(worktree);
    const std::string cold = tree_of(snapshot_with(repo.get(), UNLIMITED_SNAPSHOT_BUDGET));
    EXPECT_EQ(cold, git_tree()) << "cold snapshot of " << files << " files";

    change(worktree, files, 1);
    change(reference, files, 1);
    EXPECT_EQ(tree_of(snapshot_with(repo.get(), UNLIMITED_SNAPSHOT_BUDGET, reconcile_scope())), git_tree())
        << "restaged after the first changes";

    // The whole walk again over an index whose entries hold the files' stat data.
    change(worktree, files, 2);
    change(reference, files, 2);
    EXPECT_EQ(tree_of(snapshot_with(repo.get(), UNLIMITED_SNAPSHOT_BUDGET)), git_tree()) << "cold after the second changes";
    ws.expect_fsck_clean();
}

INSTANTIATE_TEST_SUITE_P(Sizes, SnapshotTreeEquality, ::testing::Values(10'000, 50'000, 100'000),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "Files"; });

}  // namespace tree_equality_test
}  // namespace
