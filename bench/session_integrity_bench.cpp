// The repository-only integrity run that precedes every Save and Pull, on a clean session of a
// private repository whose `main` holds 2,000 files, against the yardstick of a shell script that
// runs the same seven git commands (sequencer path, MERGE_HEAD, unmerged entries, stash subjects,
// HEAD's branch, sparse checkout, the branch tip) and one `git ls-files -s` (the index read of the
// hidden-files check) in the same worktree. The ratio is the run's own overhead: the runner's fixed
// configuration, the report and the analytics path. Both run in alternation so they see the same
// machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_util.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "lib/uuid.h"
#include "private_folders/private_folders.h"
#include "process/process.h"
#include "sessions/integrity/run.h"
#include "tolvane_git/gitdir.h"

namespace {

namespace fs = std::filesystem;
using IntegrityBenchClock = std::chrono::steady_clock;

constexpr int INTEGRITY_BENCH_FILES = 2000;
constexpr const char* INTEGRITY_BENCH_BRANCH = "session/bench-abc123";

std::string integrity_bench_stream(const std::string& from) {
    const std::string message = "Sync folder state";
    std::string out = "commit refs/heads/main\ncommitter Bench <bench@example.invalid> 1700000000 +0000\ndata " +
                      std::to_string(message.size()) + "\n" + message + "\nfrom " + from + "\n";
    for (int i = 0; i < INTEGRITY_BENCH_FILES; ++i) {
        const std::string path = "dir" + std::to_string(i % 50) + "/file" + std::to_string(i) + ".txt";
        const std::string content = "file " + std::to_string(i) + "\n";
        out += "M 100644 inline " + path + "\ndata " + std::to_string(content.size()) + "\n" + content + "\n";
    }
    return out;
}

bool integrity_bench_git(const std::vector<std::string>& args, const std::string& input = {}) {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    process::Options options{.argv = argv};
    if (!input.empty()) options.stdin_mode = process::Stdio::pipe;
    auto run = process::run(std::move(options), std::chrono::minutes(2), input);
    return run.ok() && run->status.success();
}

std::string integrity_bench_main_tip(const fs::path& gitdir) {
    auto run = process::run(process::Options{.argv = {"git", "--git-dir", gitdir.string(), "rev-parse", "refs/heads/main"}});
    if (!run.ok() || !run->status.success()) return {};
    return run->out.substr(0, run->out.find('\n'));
}

// The same commands the clean repository-only run makes, as one shell script.
std::string yardstick_script(const fs::path& worktree) {
    const std::string in = "git -C '" + worktree.string() + "' ";
    return in + "rev-parse --git-path sequencer; " + in + "rev-parse -q --verify MERGE_HEAD; " + in + "ls-files -u; " +
           in + "stash list --format=%gs; " + in + "symbolic-ref --quiet --short HEAD; " + in +
           "config --bool core.sparseCheckout; " + in + "ls-files -s >/dev/null; " + in + "rev-parse refs/heads/" +
           INTEGRITY_BENCH_BRANCH + "; exit 0";
}

struct IntegrityBenchAppState {
    IntegrityBenchAppState() { tolvane::managed::manage(std::make_shared<tolvane::AppState>()); }
    ~IntegrityBenchAppState() { tolvane::managed::clear(); }
};

void BM_RepositoryOnlyIntegrityRun(benchmark::State& state) {
    bench::Account account;
    IntegrityBenchAppState app;
    bench::TempFolder temp;
    const fs::path folder = temp.path() / "folder";
    fs::create_directories(folder);
    auto gitdir = tolvane_git::ensure_initialized(folder);
    auto sessions = private_folders::sessions_dir(folder.native());
    if (!gitdir || !sessions ||
        !integrity_bench_git({"--git-dir", gitdir->string(), "fast-import", "--quiet"},
                             integrity_bench_stream(integrity_bench_main_tip(*gitdir)))) {
        state.SkipWithError("could not make the folder's repository");
        return;
    }
    const fs::path worktree = *sessions / ("session-" + tolvane::uuid_v4());
    if (!integrity_bench_git({"--git-dir", gitdir->string(), "worktree", "add", "-q", "-b", INTEGRITY_BENCH_BRANCH,
                              worktree.string(), "main"})) {
        state.SkipWithError("could not make the session");
        return;
    }
    const sessions::integrity::SessionTarget target{*gitdir, folder.string(), INTEGRITY_BENCH_BRANCH, worktree.string(),
                                                  "bench"};
    const process::Options yardstick{.argv = {"sh", "-c", yardstick_script(worktree)}};

    double run_us = 0, script_us = 0;
    for (auto _ : state) {
        auto start = IntegrityBenchClock::now();
        auto report = sessions::integrity::verify_session_integrity(target, std::nullopt, false, true);
        run_us += bench::micros_since(start);

        start = IntegrityBenchClock::now();
        auto script = process::run(yardstick, std::chrono::minutes(2));
        script_us += bench::micros_since(start);
        if (report.checks.size() != 4 || report.healed || !script.ok() || !script->status.success()) {
            state.SkipWithError("the run or the yardstick did not come out clean");
            return;
        }
        for (const auto& entry : report.checks)
            if (entry.outcome != sessions::integrity::IntegrityOutcome::noop) {
                state.SkipWithError("the clean session did not give four noop entries");
                return;
            }
        benchmark::DoNotOptimize(report);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["run_us"] = run_us / n;
    state.counters["script_us"] = script_us / n;
    state.counters["ratio"] = script_us > 0 ? run_us / script_us : 0;
}
BENCHMARK(BM_RepositoryOnlyIntegrityRun)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
