// What the git runner adds to one git call: `ProjectGit::run` of "rev-parse HEAD" against starting
// `git rev-parse HEAD` directly on the same repository, in alternation so both see the same machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_util.h"
#include "process/process.h"
#include "tolvane_git/runner.h"

namespace {

using Clock = std::chrono::steady_clock;

// A project gitdir with one commit, and its work tree.
bool make_repository(const tolvane_git::ProjectGit& project) {
    // Both folders must exist first: opening a.txt for writing does not create its parent.
    std::filesystem::create_directories(project.gitdir);
    std::filesystem::create_directories(project.worktree);
    // The temporary stream closes at the end of this statement, so the content is written before
    // "add" reads it.
    std::ofstream(project.worktree / "a.txt") << "one\n";
    // The && chain stops at the first failure. The commit is needed because HEAD on a branch
    // without commits does not resolve, and rev-parse would then fail in every round.
    return tolvane_git::git_in_gitdir(project.gitdir, {"init", "--bare", "-q", "-b", "main"}) &&
           project.run({"add", "-A"}) && project.run({"commit", "-q", "-m", "first"});
}

void BM_GitRunnerOverhead(benchmark::State& state) {
    bench::TempFolder folder;
    const tolvane_git::ProjectGit project{folder.path() / "git", folder.path() / "folder"};
    if (!make_repository(project)) {
        state.SkipWithError("could not make the repository");
        return;
    }
    // The work tree holds no .git of its own, so the direct call must name both folders. Building
    // the options once keeps that work out of the timed part.
    const process::Options direct{.argv = {"git", "--git-dir", project.gitdir.string(), "--work-tree",
                                           project.worktree.string(), "rev-parse", "HEAD"},
                                  .cwd = project.worktree};
    double runner_us = 0, direct_us = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto through_runner = project.run({"rev-parse", "HEAD"});
        runner_us += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        start = Clock::now();
        auto plain = process::run(direct);
        direct_us += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        // Checked after both times are taken. A plain run can start and still exit with an error,
        // so its status is tested as well as its result.
        if (!through_runner || !plain || !plain->status.success()) {
            state.SkipWithError("rev-parse failed");
            return;
        }
        benchmark::DoNotOptimize(through_runner);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["runner_us"] = runner_us / n;
    state.counters["direct_us"] = direct_us / n;
    state.counters["ratio"] = direct_us > 0 ? runner_us / direct_us : 0;
}

}  // namespace

// The library picks the number of rounds. Without UseRealTime it counts the two seconds in this
// process's CPU time, so the run lasts longer on the wall clock; the counters use their own steady
// clock.
BENCHMARK(BM_GitRunnerOverhead)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
