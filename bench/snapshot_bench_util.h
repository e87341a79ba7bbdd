// What the snapshot benchmarks share: the git program on a folder, a bare repository as the app
// keeps a folder's private one, and a snapshot of a folder into it.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "checkpoint/snapshot.h"
#include "libgit/libgit.h"
#include "private_folders/repository_attributes.h"
#include "process/process.h"

namespace bench::snapshots {

inline bool git(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = process::run({.argv = argv}, std::chrono::minutes(10));
    return out.ok() && out->status.success();
}

// `args` for the repository at `gitdir` with `folder` as its work tree.
inline std::vector<std::string> with_repo(const std::filesystem::path& gitdir, const std::filesystem::path& folder,
                                          std::vector<std::string> args) {
    std::vector<std::string> all{"--git-dir", gitdir.string(), "--work-tree", folder.string()};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// A bare repository, as the app keeps a folder's private repository: the folder's bytes stored as
// they are (its attributes file and `core.autocrlf`), which git reads as well.
inline bool make_gitdir(const std::filesystem::path& gitdir) {
    if (!git({"init", "--bare", "-q", "-b", "main", gitdir.string()}) ||
        !git({"--git-dir", gitdir.string(), "config", "core.autocrlf", "false"}))
        return false;
    std::filesystem::create_directories(gitdir / "info");
    std::ofstream(gitdir / "info" / "attributes", std::ios::binary) << private_folders::STORE_AS_IS_ATTRIBUTES;
    return true;
}

inline libgit::Repository open_for(const std::filesystem::path& gitdir, const std::filesystem::path& folder) {
    libgit::init();
    git_repository* raw = nullptr;
    if (git_repository_open_bare(&raw, gitdir.c_str()) < 0) return {};
    libgit::Repository repo(raw);
    if (git_repository_set_workdir(repo.get(), folder.c_str(), 0) < 0) return {};
    return repo;
}

// A snapshot without a budget or a cancel that answers a tree.
inline bool snapshot(git_repository* repo, checkpoint::SnapshotScope scope = {}) {
    static const checkpoint::CancelFlag never{false};
    auto out = checkpoint::snapshot_tree_with(repo, checkpoint::UNLIMITED_SNAPSHOT_BUDGET, scope, never, {});
    return out.ok() && out->kind == checkpoint::SnapshotOutcome::Kind::tree;
}

}  // namespace bench::snapshots
