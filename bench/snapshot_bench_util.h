// What the snapshot benchmarks share: the git program on a folder, a bare repository as the app
// keeps a folder's private one, a snapshot of a folder into it, and the reconcile's floor
// (`FloorRound`, in snapshot_bench_util.cpp) that the reconcile rows print beside them.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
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

// The steps of a reconcile that no design leaves out, each timed alone, beside `git add -A` on a
// repository holding the same index: the status of every index entry read beneath its open folder
// and every folder listed, on as many threads as the app's look takes and with no other work at
// all; libgit2's add of each changed file, the app's write of the trees (libgit2's, through the
// kept trees) and libgit2's of the index, which comes before the answer. The index's read and the
// handle's teardown (timed, `read_us` and `free_us`) are left out of the floor: the app takes the
// index parsed ahead, and could free it after answering. A floor over the reconcile's goal is a
// goal no reconcile on libgit2 reaches here.
//
// The bare look never does more than a reconcile must. It lists only the folders that hold index
// entries and reads each entry's status by `fstatat` without following links, so it enters no
// ignored folder (a build folder, `.deps/`, a clone's own `.git`), no folder behind a link (a link
// is looked at as a link, its target neither read nor entered) and reads no link's text. It reads
// no ignore file and matches no name against ignore rules: the names a listing shows that the
// index lacks (ignored object files, ignored folders) are read past, where a reconcile must at
// least know them ignored. Those are the parts of a project-shaped folder the floor leaves out.
struct FloorRound {
    double read_us = 0, look_us = 0, adds_us = 0, tree_us = 0, write_us = 0, free_us = 0;
    double floor_us() const { return look_us + adds_us + tree_us + write_us; }
};

// One round of the floor on the repository at `gitdir` with `folder` as its work tree, on a handle
// opened afresh; `changed` are the paths (relative, with `/`) rewritten since the round before.
// Nothing when a step failed.
std::optional<FloorRound> floor_round(const std::filesystem::path& gitdir, const std::filesystem::path& folder,
                                      const std::vector<std::string>& changed);

// The floor's rounds on `mine` beside `git add -A` on `theirs`, both with `folder` as their work
// tree: `touch(round)` rewrites the `changed` files before each round, one untimed round first (so
// each index was last written by its own side), then the two sides taking turns to go first. The
// counters, medians of the rounds: `ratio` (the floor over git's), `floor_ms`, `git_ms` and the
// parts (`read_ms`, `look_ms`, `adds_ms`, `tree_ms`, `index_write_ms`, `free_ms`).
void floor_rounds(benchmark::State& state, const std::filesystem::path& mine, const std::filesystem::path& theirs,
                  const std::filesystem::path& folder, const std::vector<std::string>& changed,
                  const std::function<void(std::int64_t round)>& touch);

}  // namespace bench::snapshots
