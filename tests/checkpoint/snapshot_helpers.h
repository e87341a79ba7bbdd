// What the snapshot tests share: repository handles opened with plain libgit2 (a session worktree,
// or the private repository with the user's folder as its work tree), the outcome's tree, the
// tree's paths as git lists them, and sparse files.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "checkpoint/fixture.h"
#include "checkpoint/snapshot.h"
#include "checkpoint/snapshot_compare.h"
#include "libgit/libgit.h"
#include "support/files.h"

namespace snapshot_helpers {

namespace fs = std::filesystem;

inline libgit::Repository open_worktree(const fs::path& worktree) {
    libgit::init();
    git_repository* raw = nullptr;
    int rc = git_repository_open(&raw, worktree.c_str());
    EXPECT_EQ(rc, 0) << libgit::error_text(rc);
    return libgit::Repository(raw);
}

// The bare private repository with `folder` as this handle's work tree.
inline libgit::Repository open_folder(const fs::path& gitdir, const fs::path& folder) {
    libgit::init();
    git_repository* raw = nullptr;
    int rc = git_repository_open_bare(&raw, gitdir.c_str());
    EXPECT_EQ(rc, 0) << libgit::error_text(rc);
    libgit::Repository repo(raw);
    if (repo) {
        rc = git_repository_set_workdir(repo.get(), folder.c_str(), 0);
        EXPECT_EQ(rc, 0) << libgit::error_text(rc);
    }
    return repo;
}

// How many files one comparison of the folder's index with the folder hashes (as a snapshot's does).
inline std::size_t files_hashed_by_a_comparison(const checkpoint_fixture::Workspace& ws) {
    auto repo = open_folder(ws.gitdir(), ws.folder());
    git_index* raw = nullptr;
    EXPECT_EQ(git_repository_index(&raw, repo.get()), 0);
    const libgit::Index index(raw);
    std::size_t hashed = 0;
    auto compared = checkpoint::compare_index_to_workdir(repo.get(), index.get(), {}, {}, nullptr, &hashed);
    EXPECT_TRUE(compared.ok()) << compared.error();
    return hashed;
}

// The tree of a `tree` outcome ("" with a test failure otherwise).
inline std::string tree_of(const tolvane::Result<checkpoint::SnapshotOutcome>& outcome) {
    EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error());
    if (!outcome.ok()) return "";
    EXPECT_EQ(outcome->kind, checkpoint::SnapshotOutcome::Kind::tree);
    return outcome->kind == checkpoint::SnapshotOutcome::Kind::tree ? libgit::hex(outcome->tree) : "";
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// `git ls-tree -r --name-only` of the tree, sorted.
inline std::vector<std::string> tree_paths(const fs::path& gitdir, const std::string& tree) {
    auto paths = lines_of(checkpoint_fixture::must_git({"--git-dir", gitdir.string(), "ls-tree", "-r", "--name-only", tree}));
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The entries of `tree` that `other` lacks, as `git ls-tree -r` lists them, one a line: what a
// failed comparison of two trees shows.
inline std::string entries_beyond(const fs::path& gitdir, const std::string& tree, const std::string& other) {
    const auto listed = [&](const std::string& t) {
        return lines_of(checkpoint_fixture::must_git({"--git-dir", gitdir.string(), "ls-tree", "-r", t}));
    };
    const auto mine = listed(tree);
    const auto theirs = listed(other);
    std::string out;
    for (const std::string& line : mine)
        if (std::find(theirs.begin(), theirs.end(), line) == theirs.end()) out += line + "\n";
    return out;
}

using checkpoint_fixture::sparse_file;

inline const checkpoint::CancelFlag& never_cancelled() {
    static const checkpoint::CancelFlag flag{false};
    return flag;
}

// `snapshot_tree_with` with the given budget and scope, never cancelled, no progress.
inline tolvane::Result<checkpoint::SnapshotOutcome> snapshot_with(git_repository* repo,
                                                                  const checkpoint::SnapshotBudget& budget,
                                                                  const checkpoint::SnapshotScope& scope = {}) {
    return checkpoint::snapshot_tree_with(repo, budget, scope, never_cancelled(), {});
}

// Every entry of the work tree `from` but its `.git` copied into `to`, links as links.
inline void copy_work_tree(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(from)) {
        if (entry.path().filename() == ".git") continue;
        fs::copy(entry.path(), to / entry.path().filename(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
}

inline checkpoint::SnapshotScope paths_scope(std::vector<std::string> paths) {
    return checkpoint::SnapshotScope{checkpoint::SnapshotScope::Kind::paths, std::move(paths)};
}

inline checkpoint::SnapshotScope reconcile_scope() {
    return checkpoint::SnapshotScope{checkpoint::SnapshotScope::Kind::reconcile, {}};
}

// A way a snapshot goes, given the paths a caller would list.
struct Road {
    const char* name;
    std::function<checkpoint::SnapshotScope(std::vector<std::string> listed)> scope;
};

// The whole walk, the reconcile, and the listed paths.
inline const std::vector<Road>& three_roads() {
    static const std::vector<Road> all{
        {"whole walk", [](std::vector<std::string>) { return checkpoint::SnapshotScope{}; }},
        {"reconcile", [](std::vector<std::string>) { return reconcile_scope(); }},
        {"paths", [](std::vector<std::string> listed) { return paths_scope(std::move(listed)); }},
    };
    return all;
}

// Changed files enough that the paths and reconcile roads stage them together.
inline constexpr int MANY_CHANGED = 40;

}  // namespace snapshot_helpers
