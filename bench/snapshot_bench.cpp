// Work-tree snapshots against git on the same folders, in the same run: a whole walk of a fresh
// folder against `git add -A && git write-tree` on a copy of the same repository, the re-snapshot
// of an unchanged folder against `git status --porcelain`, the reconcile of changed files against
// `git add -A` (and that reconcile's floor beside it, `BM_ReconcileFloor`), and the per-turn
// checkpoint against `git add -A && git commit`. Each counter is the median of the rounds, the side
// that goes first alternating (`bench::PairedRounds`); `ratio` is ours over git's.
#include <benchmark/benchmark.h>
#include <git2.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "checkpoint/commit.h"
#include "checkpoint/snapshot.h"
#include "libgit/libgit.h"
#include "snapshot_bench_util.h"

namespace {

namespace fs = std::filesystem;
using namespace bench::snapshots;

// `count` small files, 100 to a folder.
void make_files(const fs::path& folder, int count) {
    for (int i = 0; i < count; ++i) {
        const fs::path dir = folder / ("d" + std::to_string(i / 100));
        if (i % 100 == 0) fs::create_directories(dir);
        std::ofstream(dir / ("f" + std::to_string(i) + ".txt")) << "file " << i << "\n";
    }
}

void touch_files(const fs::path& folder, int count, std::int64_t round) {
    for (int i = 0; i < count; ++i)
        std::ofstream(folder / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".txt"))
            << "file " << i << " round " << round << "\n";
}

void set_counters(benchmark::State& state, const bench::PairedRounds& rounds) {
    rounds.report(state, "ours_ms", "git_ms", 1000.0);
}

// A fresh folder of N files: the cold walk hashes every file, as git's add does.
void BM_ColdSnapshot(benchmark::State& state) {
    bench::TempFolder temp;
    const fs::path folder = temp.path() / "folder";
    const fs::path pristine = temp.path() / "pristine.git";
    make_files(folder, static_cast<int>(state.range(0)));
    if (!make_gitdir(pristine)) {
        state.SkipWithError("git init failed");
        return;
    }
    bench::PairedRounds rounds;
    int round = 0;
    for (auto _ : state) {
        const fs::path mine = temp.path() / ("mine-" + std::to_string(round) + ".git");
        const fs::path theirs = temp.path() / ("theirs-" + std::to_string(round) + ".git");
        ++round;
        fs::copy(pristine, mine, fs::copy_options::recursive);
        fs::copy(pristine, theirs, fs::copy_options::recursive);
        auto repo = open_for(mine, folder);
        const bool ok = rounds.round([&] { return repo && snapshot(repo.get()); },
                                     [&] {
                                         return git(with_repo(theirs, folder, {"add", "-A"})) &&
                                                git(with_repo(theirs, folder, {"write-tree"}));
                                     });
        if (!ok) {
            state.SkipWithError("snapshot failed");
            return;
        }
        repo.reset();
        fs::remove_all(mine);
        fs::remove_all(theirs);
    }
    set_counters(state, rounds);
}

// The peak resident memory of a child process that runs `body` and ends, in KiB (-1 when the child
// failed). A forked child starts with the pages of this process resident: `BM_ColdSnapshotMemory`
// reports an idle child's peak beside.
long child_peak_kib(const std::function<bool()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) ::_exit(body() ? 0 : 1);
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_maxrss;
}

// The same for a program.
long program_peak_kib(const std::vector<std::string>& argv) {
    return child_peak_kib([&] {
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        return false;
    });
}

// The peak resident memory of the cold snapshot of a fresh folder of N files, in a child process
// of its own, beside git's `add -A` and `write-tree` on the same folder (the larger of the two).
void BM_ColdSnapshotMemory(benchmark::State& state) {
    bench::TempFolder temp;
    const fs::path folder = temp.path() / "folder";
    const fs::path mine = temp.path() / "mine.git";
    const fs::path theirs = temp.path() / "theirs.git";
    make_files(folder, static_cast<int>(state.range(0)));
    if (!make_gitdir(mine) || !make_gitdir(theirs)) {
        state.SkipWithError("git init failed");
        return;
    }
    long ours = -1, git_add = -1, git_tree = -1, idle = -1;
    for (auto _ : state) {
        idle = child_peak_kib([] { return true; });
        ours = child_peak_kib([&] {
            auto repo = open_for(mine, folder);
            return repo && snapshot(repo.get());
        });
        std::vector<std::string> add = {"git"}, tree = {"git"};
        for (const std::string& arg : with_repo(theirs, folder, {"add", "-A"})) add.push_back(arg);
        for (const std::string& arg : with_repo(theirs, folder, {"write-tree"})) tree.push_back(arg);
        git_add = program_peak_kib(add);
        git_tree = program_peak_kib(tree);
    }
    if (ours < 0 || git_add < 0 || git_tree < 0 || idle < 0) {
        state.SkipWithError("a snapshot failed");
        return;
    }
    const double git_peak = static_cast<double>(std::max(git_add, git_tree));
    state.counters["ours_MiB"] = static_cast<double>(ours) / 1024.0;
    state.counters["idle_child_MiB"] = static_cast<double>(idle) / 1024.0;
    state.counters["git_MiB"] = git_peak / 1024.0;
    state.counters["ratio"] = static_cast<double>(ours) / git_peak;
}

// Nothing changed since the last snapshot: one comparison of the whole folder.
void BM_ResnapshotUnchanged(benchmark::State& state) {
    bench::TempFolder temp;
    const fs::path folder = temp.path() / "folder";
    const fs::path gitdir = temp.path() / "repo.git";
    make_files(folder, static_cast<int>(state.range(0)));
    auto repo = make_gitdir(gitdir) ? open_for(gitdir, folder) : libgit::Repository{};
    if (!repo || !snapshot(repo.get())) {
        state.SkipWithError("first snapshot failed");
        return;
    }
    bench::PairedRounds rounds;
    for (auto _ : state) {
        if (!rounds.round([&] { return snapshot(repo.get()); },
                          [&] { return git(with_repo(gitdir, folder, {"status", "--porcelain"})); })) {
            state.SkipWithError("re-snapshot failed");
            return;
        }
    }
    set_counters(state, rounds);
}

// The 20,000-file folder of the reconcile rows, snapshotted by the app into `mine` and added by
// git into `theirs`; whether it was made.
bool reconcile_set_up(const fs::path& folder, const fs::path& mine, const fs::path& theirs) {
    make_files(folder, 20'000);
    auto first = make_gitdir(mine) ? open_for(mine, folder) : libgit::Repository{};
    return first && snapshot(first.get()) && make_gitdir(theirs) && git(with_repo(theirs, folder, {"add", "-A"}));
}

// k changed files in a 20,000-file folder: our reconcile on one repository, opened afresh for each
// round as the app opens it for each operation, against git's add on another holding the same
// index. One untimed round first, so each index was last written by its own side.
void BM_Reconcile(benchmark::State& state) {
    bench::TempFolder temp;
    const fs::path folder = temp.path() / "folder";
    const fs::path mine = temp.path() / "mine.git";
    const fs::path theirs = temp.path() / "theirs.git";
    if (!reconcile_set_up(folder, mine, theirs)) {
        state.SkipWithError("set-up failed");
        return;
    }
    const int changed = static_cast<int>(state.range(0));
    const checkpoint::SnapshotScope reconcile{checkpoint::SnapshotScope::Kind::reconcile, {}};
    const auto ours = [&] {
        auto repo = open_for(mine, folder);
        return repo && snapshot(repo.get(), reconcile);
    };
    const auto yardstick = [&] { return git(with_repo(theirs, folder, {"add", "-A"})); };
    std::int64_t round = 0;
    touch_files(folder, changed, ++round);
    if (!ours() || !yardstick()) {
        state.SkipWithError("the untimed round failed");
        return;
    }
    bench::PairedRounds rounds;
    for (auto _ : state) {
        touch_files(folder, changed, ++round);
        if (!rounds.round(ours, yardstick)) {
            state.SkipWithError("reconcile failed");
            return;
        }
    }
    set_counters(state, rounds);
}

// The reconcile's floor (`FloorRound`) with k changed files in the 20,000-file folder of
// `BM_Reconcile`, on a repository whose index the app's snapshot wrote, the two sides taking turns
// to go first.
void BM_ReconcileFloor(benchmark::State& state) {
    bench::TempFolder temp;
    const fs::path folder = temp.path() / "folder";
    const fs::path mine = temp.path() / "mine.git";
    const fs::path theirs = temp.path() / "theirs.git";
    if (!reconcile_set_up(folder, mine, theirs)) {
        state.SkipWithError("set-up failed");
        return;
    }
    const int changed = static_cast<int>(state.range(0));
    std::vector<std::string> paths;
    for (int i = 0; i < changed; ++i) paths.push_back("d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt");
    floor_rounds(state, mine, theirs, folder, paths, [&](std::int64_t round) { touch_files(folder, changed, round); });
}

// `git` with an identity to commit as, on the repository at `gitdir` with `folder` as its work tree.
bool git_committing(const fs::path& gitdir, const fs::path& folder, std::vector<std::string> args) {
    std::vector<std::string> all{"-c", "user.name=bench", "-c", "user.email=bench@example.invalid"};
    for (std::string& arg : with_repo(gitdir, folder, std::move(args))) all.push_back(std::move(arg));
    return git(all);
}

// The per-turn checkpoint as the transcript hooks take it after a turn: `create_checkpoint` on the
// work tree (the repository opened afresh, the whole walk under the default budget, the commit with
// its file list) with k changed files in a 20,000-file folder, against `git add -A && git commit`
// on another repository holding the same index and a commit of the same tree.
void BM_TurnCheckpoint(benchmark::State& state) {
    bench::TempFolder temp;
    const fs::path folder = temp.path() / "folder";
    const fs::path mine = temp.path() / "mine.git";
    const fs::path theirs = temp.path() / "theirs.git";
    make_files(folder, 20'000);
    for (const fs::path& gitdir : {mine, theirs}) {
        if (!make_gitdir(gitdir) || !git_committing(gitdir, folder, {"add", "-A"}) ||
            !git_committing(gitdir, folder, {"commit", "-q", "--no-verify", "-m", "start"})) {
            state.SkipWithError("set-up failed");
            return;
        }
    }
    libgit::init();  // once per process, not per turn: kept out of the first round
    const int changed = static_cast<int>(state.range(0));
    bool took = false;
    const auto ours = [&] {
        auto taken = checkpoint::create_checkpoint(folder.string(), mine, {}, "Changes");
        took = taken.ok() && taken->checkpoint;
        return took;
    };
    const auto yardstick = [&] {
        return git_committing(theirs, folder, {"add", "-A"}) &&
               git_committing(theirs, folder, {"commit", "-q", "--no-verify", "-m", "Changes"});
    };
    // One untimed turn first: each index was then last written by its own side (ours by libgit2,
    // not by the set-up's git), as in every later turn.
    std::int64_t round = 0;
    touch_files(folder, changed, ++round);
    if (!ours() || !yardstick()) {
        state.SkipWithError("the untimed turn failed");
        return;
    }
    bench::PairedRounds rounds;
    for (auto _ : state) {
        touch_files(folder, changed, ++round);
        if (!rounds.round(ours, yardstick)) {
            state.SkipWithError("checkpoint failed");
            return;
        }
    }
    set_counters(state, rounds);
}

// Our side alone, many rounds, for a profiler (`perf record` with this filter): arg 0 the per-turn
// checkpoint, arg 1 the reconcile, each of 1 changed file in the 20,000-file folder of the rows
// above, on a repository opened afresh each round. Timed rounds only; no yardstick.
void BM_OursAloneForProfile(benchmark::State& state) {
    bench::TempFolder temp;
    const fs::path folder = temp.path() / "folder";
    const fs::path gitdir = temp.path() / "mine.git";
    make_files(folder, 20'000);
    const bool turn = state.range(0) == 0;
    if (!make_gitdir(gitdir) || !git_committing(gitdir, folder, {"add", "-A"}) ||
        !git_committing(gitdir, folder, {"commit", "-q", "--no-verify", "-m", "start"})) {
        state.SkipWithError("set-up failed");
        return;
    }
    libgit::init();
    const checkpoint::SnapshotScope reconcile{checkpoint::SnapshotScope::Kind::reconcile, {}};
    const auto ours = [&] {
        if (turn) {
            auto taken = checkpoint::create_checkpoint(folder.string(), gitdir, {}, "Changes");
            return taken.ok() && taken->checkpoint.has_value();
        }
        auto repo = open_for(gitdir, folder);
        return repo && snapshot(repo.get(), reconcile);
    };
    std::int64_t round = 0;
    touch_files(folder, 1, ++round);
    if (!ours()) {
        state.SkipWithError("the untimed round failed");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        touch_files(folder, 1, ++round);
        state.ResumeTiming();
        if (!ours()) {
            state.SkipWithError("a round failed");
            return;
        }
    }
}

}  // namespace

BENCHMARK(BM_ColdSnapshot)->Arg(10'000)->Arg(50'000)->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ColdSnapshotMemory)->Arg(100'000)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ResnapshotUnchanged)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();
BENCHMARK(BM_Reconcile)->Arg(1)->Arg(10)->Arg(20'000)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();
BENCHMARK(BM_ReconcileFloor)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(12)->UseRealTime();
BENCHMARK(BM_TurnCheckpoint)->Arg(1)->Arg(10)->Arg(20'000)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();
BENCHMARK(BM_OursAloneForProfile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(100)->UseRealTime();
