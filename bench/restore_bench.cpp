// The restore of a folder's checkpoint against `git checkout --force` of the same trees on a copy
// of the same files, in the same run: 2,000 files, each of which differs between the two
// checkpoints, restored to one and then the other, so every file is judged, written beside its
// place and renamed in each round. The restore does what git's checkout does not (it records the
// present state first, checks each file against that record before and after taking it out of
// its place), so the ratio stays above 1; a per-file cost that grows again (each check hashing
// through filters, or listing the folder) shows here as a ratio that grows with it. Each counter
// is the median of the rounds, the side that goes first alternating (`bench::PairedRounds`);
// `ratio` is ours over git's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "checkpoint/restore.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "process/process.h"
#include "snapshot_bench_util.h"
#include "tolvane_git/gitdir.h"

namespace {

namespace fs = std::filesystem;
using bench::snapshots::git;
using bench::snapshots::with_repo;

constexpr int RESTORED_FILES = 2000;

// `count` small files, 100 to a folder, each naming `version`.
void write_version(const fs::path& folder, int count, const std::string& version) {
    for (int i = 0; i < count; ++i) {
        const fs::path dir = folder / ("d" + std::to_string(i / 100));
        if (i % 100 == 0) fs::create_directories(dir);
        std::ofstream(dir / ("f" + std::to_string(i) + ".txt")) << "file " << i << " " << version << "\n";
    }
}

// Commits what `folder` holds with `gitdir` as its repository; the new commit's id, empty on failure.
std::string commit_all(const fs::path& gitdir, const fs::path& folder, const std::string& message) {
    const std::vector<std::string> who{"-c", "user.name=Bench", "-c", "user.email=bench@example.invalid"};
    if (!git(with_repo(gitdir, folder, {"add", "-A"}))) return {};
    std::vector<std::string> commit = who;
    commit.insert(commit.end(), {"commit", "-q", "-m", message});
    if (!git(with_repo(gitdir, folder, commit))) return {};
    auto run = process::run({.argv = {"git", "--git-dir", gitdir.string(), "rev-parse", "HEAD"}},
                            std::chrono::minutes(1));
    if (!run.ok() || !run->status.success()) return {};
    std::string id = run->out;
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
    return id;
}

void BM_RestoreAgainstGitCheckoutRatio(benchmark::State& state) {
    bench::Account account;
    tolvane::managed::clear();
    tolvane::managed::manage(std::make_shared<tolvane::AppState>());
    bench::TempFolder root;
    // Ours: the user's folder with its private repository, as the app makes them.
    const fs::path folder = root.path() / "folder";
    fs::create_directories(folder);
    auto gitdir = tolvane_git::ensure_initialized(folder);
    if (!gitdir) {
        state.SkipWithError(gitdir.error().c_str());
        return;
    }
    // Git's: a plain repository holding the same two versions.
    const fs::path plain = root.path() / "plain";
    fs::create_directories(plain);
    if (!git({"init", "-q", plain.string()})) {
        state.SkipWithError("git init failed");
        return;
    }
    std::vector<std::string> ours(2), theirs(2);
    for (int v = 0; v < 2; ++v) {
        const std::string version = v == 0 ? "first" : "second";
        write_version(folder, RESTORED_FILES, version);
        write_version(plain, RESTORED_FILES, version);
        ours[v] = commit_all(*gitdir, folder, version);
        theirs[v] = commit_all(plain / ".git", plain, version);
        if (ours[v].empty() || theirs[v].empty()) {
            state.SkipWithError("commit failed");
            return;
        }
    }
    bench::PairedRounds rounds;
    int target = 0;
    for (auto _ : state) {
        const bool ok = rounds.round(
            [&] { return checkpoint::restore_checkpoint(*gitdir, folder.string(), ours[target]).ok(); },
            [&] {
                return git({"-C", plain.string(), "checkout", "-q", "--force", "--detach", theirs[target]});
            });
        if (!ok) {
            state.SkipWithError("a restore or a checkout failed");
            break;
        }
        target = 1 - target;
    }
    rounds.report(state, "ours_ms", "git_ms", 1000.0);
    tolvane::managed::clear();
}

}  // namespace

BENCHMARK(BM_RestoreAgainstGitCheckoutRatio)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();
