// A long session: 1,000 turns (`--turns=N` for a quick check) of the same 120 files changed in a
// 2,000-file session worktree, each turn a checkpoint through the worktree's lock as the transcript hooks take
// it, and then the repository's quiet moment (as when the user reads the answer for 10 s or more),
// whose upkeep repacks the store once it passes its thresholds. The yardsticks, in the same run:
// the checkpoint and the change status of the first turns against those of the last turns
// (`checkpoint_ratio`, `status_ratio`; goal 1.5 at most), and the History of the last turn against
// the same History once the store is fully repacked by git (`history_ratio`; goal 1.2 at most),
// with a checkpoint and a change status on that repacked store beside them.
// Medians of five: the first five turns, the last five turns, five History calls each way.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "session_bench_util.h"
#include "checkpoint/commit.h"
#include "checkpoint/history.h"
#include "checkpoint/status.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "libgit/libgit.h"
#include "process/process.h"
#include "tolvane_git/gitdir.h"
#include "tolvane_git/locks.h"
#include "tolvane_git/upkeep.h"
#include "workspaces/workspaces.h"

namespace {

namespace fs = std::filesystem;
using bench::sessions::git;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int FILES = 2000;
constexpr int CHANGED = 120;
constexpr int SAMPLES = 5;

fs::path file_of(const fs::path& root, int i) {
    return root / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".txt");
}

// The user's folder of FILES files committed onto `main`, and a session worktree of it. Answers
// the worktree, or empty on failure.
fs::path make_session(const fs::path& folder, const fs::path& gitdir) {
    for (int i = 0; i < FILES; ++i) {
        fs::create_directories(file_of(folder, i).parent_path());
        std::ofstream(file_of(folder, i)) << "file " << i << "\n" << std::string(200, 'a' + i % 26) << "\n";
    }
    return bench::sessions::commit_with_session(folder, gitdir);
}

// The 120 files every turn changes, each to a new content: the session's difference from `main`
// stays the same size, so what changes from the first turn to the last is the store alone (its
// history and its packs).
void change_files(const fs::path& worktree, int turn) {
    for (int k = 0; k < CHANGED; ++k) {
        const int i = k * (FILES / CHANGED);
        std::ofstream(file_of(worktree, i)) << "file " << i << " turn " << turn << "\n"
                                            << std::string(200, 'a' + (i + turn) % 26) << "\n";
    }
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct ManagedApp {
    ManagedApp() { tolvane::managed::manage(std::make_shared<tolvane::AppState>()); }
    ~ManagedApp() { tolvane::managed::clear(); }
};

void BM_LongRunOfTurns(benchmark::State& state) {
    const int turns = bench::long_run_turns();
    ManagedApp app;
    bench::Account account;
    bench::ScopedEnv env;
    // The benchmark calls the quiet-moment entry itself; the timer an operation's end sets is put
    // off past its end.
    env.set("TOLVANE_UPKEEP_QUIET_MS", "999999999");
    bench::TempFolder temp;
    const fs::path folder = temp.path() / "folder";
    fs::create_directories(folder);
    auto gitdir = tolvane_git::ensure_initialized(folder);
    if (!gitdir) {
        state.SkipWithError(gitdir.error().c_str());
        return;
    }
    const fs::path worktree = make_session(folder, *gitdir);
    std::string fork;
    if (worktree.empty() || !git({"--git-dir", gitdir->string(), "rev-parse", "main"}, &fork)) {
        state.SkipWithError("could not make the session worktree");
        return;
    }
    fork = fork.substr(0, fork.find('\n'));
    libgit::init();

    auto history_us = [&]() -> double {
        std::vector<double> samples;
        for (int i = 0; i < SAMPLES; ++i) {
            const auto start = Clock::now();
            auto rows = checkpoint::list_checkpoints(*gitdir, worktree.string(), fork);
            samples.push_back(bench::micros_since(start));
            if (!rows) return -1;
        }
        return median(samples);
    };

    for (auto _ : state) {
        std::vector<double> first_checkpoints, last_checkpoints, first_status, last_status;
        double history_first = 0, upkeep_us = 0;
        int repacks = 0;
        std::size_t most_packs = 0;
        for (int turn = 1; turn <= turns; ++turn) {
            change_files(worktree, turn);
            auto start = Clock::now();
            auto made = tolvane_git::with_index_lock(*gitdir, worktree, [&] {
                return checkpoint::create_checkpoint(worktree.string(), *gitdir, {}, "Turn " + std::to_string(turn));
            });
            const double checkpoint_us = bench::micros_since(start);
            if (!made || !made->checkpoint) {
                state.SkipWithError(made ? "no checkpoint" : made.error().c_str());
                return;
            }
            const bool first = turn <= SAMPLES;
            const bool last = turn > turns - SAMPLES;
            if (first || last) {
                start = Clock::now();
                auto status = tolvane_git::with_index_lock(*gitdir, worktree, [&] {
                    return checkpoint::session_change_status(worktree.string(), *gitdir, fork);
                });
                const double status_us = bench::micros_since(start);
                if (!status) {
                    state.SkipWithError(status.error().c_str());
                    return;
                }
                (first ? first_checkpoints : last_checkpoints).push_back(checkpoint_us);
                (first ? first_status : last_status).push_back(status_us);
            }
            if (turn == 1) history_first = history_us();
            most_packs = std::max(most_packs, tolvane_git::count_store(*gitdir).packs);
            // The quiet moment after the turn.
            start = Clock::now();
            if (tolvane_git::run_upkeep_if_due(*gitdir, Clock::now() + 10s, 10s) == tolvane_git::UpkeepOutcome::repacked)
                ++repacks;
            upkeep_us += bench::micros_since(start);
        }
        const auto counts = tolvane_git::count_store(*gitdir);
        const double history_last = history_us();
        // The yardstick: the same History once git has packed the whole store into one pack.
        if (!git({"--git-dir", gitdir->string(), "repack", "-a", "-d", "-q"})) {
            state.SkipWithError("git repack failed");
            return;
        }
        const double history_repacked = history_us();
        // And a checkpoint and a change status on that store, for comparison.
        std::vector<double> repacked_checkpoints, repacked_status;
        for (int i = 1; i <= SAMPLES; ++i) {
            change_files(worktree, turns + i);
            auto start = Clock::now();
            auto made = tolvane_git::with_index_lock(*gitdir, worktree, [&] {
                return checkpoint::create_checkpoint(worktree.string(), *gitdir, {}, "Turn after");
            });
            repacked_checkpoints.push_back(bench::micros_since(start));
            start = Clock::now();
            auto status = tolvane_git::with_index_lock(*gitdir, worktree, [&] {
                return checkpoint::session_change_status(worktree.string(), *gitdir, fork);
            });
            repacked_status.push_back(bench::micros_since(start));
            if (!made || !status) {
                state.SkipWithError("checkpoint or status failed on the repacked store");
                return;
            }
        }

        const double cp1 = median(first_checkpoints), cpn = median(last_checkpoints);
        const double st1 = median(first_status), stn = median(last_status);
        state.counters["turns"] = turns;
        state.counters["checkpoint_first_ms"] = cp1 / 1000;
        state.counters["checkpoint_last_ms"] = cpn / 1000;
        state.counters["checkpoint_ratio"] = cp1 > 0 ? cpn / cp1 : 0;
        state.counters["checkpoint_repacked_ms"] = median(repacked_checkpoints) / 1000;
        state.counters["status_repacked_ms"] = median(repacked_status) / 1000;
        state.counters["status_first_ms"] = st1 / 1000;
        state.counters["status_last_ms"] = stn / 1000;
        state.counters["status_ratio"] = st1 > 0 ? stn / st1 : 0;
        state.counters["history_first_ms"] = history_first / 1000;
        state.counters["history_last_ms"] = history_last / 1000;
        state.counters["history_repacked_ms"] = history_repacked / 1000;
        state.counters["history_ratio"] = history_repacked > 0 ? history_last / history_repacked : 0;
        state.counters["packs_last"] = static_cast<double>(counts.packs);
        state.counters["loose_last"] = static_cast<double>(counts.loose_estimate);
        state.counters["packs_most"] = static_cast<double>(most_packs);
        state.counters["repacks"] = repacks;
        state.counters["upkeep_total_s"] = upkeep_us / 1e6;
    }
}

}  // namespace

BENCHMARK(BM_LongRunOfTurns)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
