// A session's change status on a large worktree: `session_change_status` (a fresh snapshot of the
// whole worktree, the drafts and the session's work) against `git status --porcelain` on the same
// worktree, the side that goes first alternating from round to round (`bench::PairedRounds`); and
// the loose objects of the private repository before and after ten status calls (each call
// restages the index and writes its trees).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "session_bench_util.h"
#include "checkpoint/status.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "process/process.h"
#include "tolvane_git/gitdir.h"
#include "workspaces/workspaces.h"

namespace {

namespace fs = std::filesystem;
using bench::sessions::git;

// `count:` of `git count-objects -v`: the loose objects of the repository.
long loose_objects(const fs::path& gitdir) {
    std::string out;
    if (!git({"--git-dir", gitdir.string(), "count-objects", "-v"}, &out)) return -1;
    const auto at = out.find("count: ");
    return at == std::string::npos ? -1 : std::stol(out.substr(at + 7));
}

// The user's folder with `files` files in folders of 1,000, committed onto `main`, and a session
// worktree of it with one uncommitted edit. Answers the worktree, or empty on failure.
fs::path make_session(const fs::path& folder, const fs::path& gitdir, std::size_t files) {
    for (std::size_t i = 0; i < files; ++i) {
        const fs::path dir = folder / ("d" + std::to_string(i / 1000));
        if (i % 1000 == 0) fs::create_directories(dir);
        std::ofstream(dir / ("f" + std::to_string(i) + ".txt")) << "file " << i << "\n";
    }
    const fs::path worktree = bench::sessions::commit_with_session(folder, gitdir);
    if (worktree.empty()) return {};
    std::ofstream(worktree / "d0" / "f0.txt") << "edited\n";
    return worktree;
}

// The application state the repository set-up locks through, for the benchmark's lifetime.
struct ManagedApp {
    ManagedApp() { tolvane::managed::manage(std::make_shared<tolvane::AppState>()); }
    ~ManagedApp() { tolvane::managed::clear(); }
};

void BM_SessionChangeStatus(benchmark::State& state) {
    ManagedApp app;
    bench::Account account;
    bench::TempFolder temp;
    const fs::path folder = temp.path() / "folder";
    fs::create_directories(folder);
    auto gitdir = tolvane_git::ensure_initialized(folder);
    if (!gitdir) {
        state.SkipWithError(gitdir.error().c_str());
        return;
    }
    const fs::path worktree = make_session(folder, *gitdir, static_cast<std::size_t>(state.range(0)));
    if (worktree.empty()) {
        state.SkipWithError("could not make the session worktree");
        return;
    }
    const process::Options porcelain{.argv = {"git", "status", "--porcelain"}, .cwd = worktree};
    // One call to bring the index up to date, so every timed call does the same work.
    if (auto warm = checkpoint::session_change_status(worktree.string(), *gitdir, std::nullopt); !warm) {
        state.SkipWithError(warm.error().c_str());
        return;
    }
    // git's status once too: it may write the shared index (refreshing what it found racy), which
    // every later round of either side then reads.
    if (auto warm = process::run(porcelain); !warm || !warm->status.success()) {
        state.SkipWithError("git status failed");
        return;
    }
    const long loose_before = loose_objects(*gitdir);
    bench::PairedRounds rounds;
    int calls = 0;
    for (auto _ : state) {
        bool expected = true;
        const bool ok = rounds.round(
            [&] {
                auto status = checkpoint::session_change_status(worktree.string(), *gitdir, std::nullopt);
                expected = status && status->drafts.size() == 1;
                benchmark::DoNotOptimize(status);
                return status.ok();
            },
            [&] {
                auto plain = process::run(porcelain);
                return plain && plain->status.success();
            });
        if (!ok || !expected) {
            state.SkipWithError(expected ? "the status or git's failed" : "unexpected status");
            return;
        }
        ++calls;
    }
    rounds.report(state, "status_ms", "git_status_ms", 1000.0);
    state.counters["loose_before"] = static_cast<double>(loose_before);
    state.counters["loose_after"] = static_cast<double>(loose_objects(*gitdir));
    state.counters["calls"] = calls;
}

}  // namespace

// Ten timed calls: the loose-object counters then tell what ten status calls leave behind.
BENCHMARK(BM_SessionChangeStatus)->Arg(50'000)->Arg(200'000)->Iterations(10)->Unit(benchmark::kMillisecond);
