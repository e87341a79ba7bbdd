// The History's cost: `list_checkpoints` of a session with 2,000 checkpoints not yet in `main`
// (every row judged) against `git log --first-parent` of the same branch, as the UI lists it again
// after a turn (the process remembers what it read of each commit: `BM_ListCheckpointsOf2000Commits`)
// and for the first time in the process (`.../first_listing`, that memory forgotten before each
// round; `BM_FirstListingAloneOf2000Commits` the same without git, for profiles); and the worst
// line diff
// the UI asks for (2,000 lines against 2,000 other lines) against `git diff --no-index` of the
// same two files. Each pair runs in alternation so both see the same machine.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench_util.h"
#include "checkpoint/history.h"
#include "checkpoint/history_memory.h"
#include "checkpoint/line_diff.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "lib/uuid.h"
#include "private_folders/private_folders.h"
#include "process/process.h"
#include "tolvane_git/gitdir.h"

namespace {

namespace fs = std::filesystem;

constexpr int COMMITS = 2000;

bool git_ok(const std::vector<std::string>& args, const std::string& stdin_text = {}) {
    std::vector<std::string> argv{"git", "-c", "user.name=Bench", "-c", "user.email=bench@example.invalid"};
    argv.insert(argv.end(), args.begin(), args.end());
    process::Options options{.argv = argv};
    if (!stdin_text.empty()) options.stdin_mode = process::Stdio::pipe;
    auto run = process::run(std::move(options), std::nullopt, stdin_text);
    return run.ok() && run->status.success();
}

// A fast-import stream of `COMMITS` commits on `branch` after `from`, each changing one of 50 files.
std::string commit_stream(const std::string& branch, const std::string& from) {
    std::string out;
    for (int i = 0; i < COMMITS; ++i) {
        const std::string message = "Changes " + std::to_string(i) + "\n\nFiles: 1";
        const std::string content = "version " + std::to_string(i) + "\n";
        out += "commit " + branch + "\n";
        out += "committer Bench <bench@example.invalid> " + std::to_string(1'700'000'000 + i) + " +0000\n";
        out += "data " + std::to_string(message.size()) + "\n" + message + "\n";
        if (i == 0) out += "from " + from + "\n";
        out += "M 100644 inline f" + std::to_string(i % 50) + ".txt\n";
        out += "data " + std::to_string(content.size()) + "\n" + content + "\n";
    }
    return out;
}

// The repository's creation takes the application's repository-init lock.
struct AppStateInPlace {
    AppStateInPlace() { tolvane::managed::manage(std::make_shared<tolvane::AppState>()); }
    ~AppStateInPlace() { tolvane::managed::clear(); }
};

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// `first_listing`: the History's memory of the commits is forgotten before each listing.
// `alone`: only the History runs, for a profile of it without git's processes.
void list_against_git_log(benchmark::State& state, bool first_listing, bool alone = false) {
    bench::Account account;
    AppStateInPlace app;
    bench::TempFolder temp;
    const fs::path folder = temp.path() / "folder";
    fs::create_directories(folder);
    auto gitdir = tolvane_git::ensure_initialized(folder);
    auto sessions = private_folders::sessions_dir(folder.native());
    if (!gitdir || !sessions) {
        state.SkipWithError("could not make the private repository");
        return;
    }
    const fs::path worktree = *sessions / ("session-" + tolvane::uuid_v4());
    const std::string branch = "refs/heads/session/bench";
    auto main_tip = process::run(process::Options{.argv = {"git", "--git-dir", gitdir->string(), "rev-parse", "main"}});
    if (!main_tip || !main_tip->status.success() ||
        !git_ok({"--git-dir", gitdir->string(), "worktree", "add", "-q", "-b", "session/bench", worktree.string(), "main"}) ||
        !git_ok({"--git-dir", gitdir->string(), "fast-import", "--quiet"}, commit_stream(branch, first_line(main_tip->out)))) {
        state.SkipWithError("could not make the session's commits");
        return;
    }
    const std::string fork = first_line(main_tip->out);
    const process::Options log{.argv = {"git", "--git-dir", gitdir->string(), "log", "--first-parent",
                                        "--format=%H%x09%s", branch}};

    std::size_t row_count = 0;
    const auto ours = [&] {
        auto rows = checkpoint::list_checkpoints(*gitdir, worktree.string(), fork);
        row_count = rows ? rows->size() : 0;
        benchmark::DoNotOptimize(rows);
        return rows.ok();
    };
    const auto yardstick = [&] {
        auto plain = process::run(log);
        return plain && plain->status.success();
    };
    // One untimed round of each: both then read the commits from a warm page cache.
    // A first listing in the process finds the memory empty: forgetting what the round before
    // remembered (freeing 2,000 rows' facts) is the bench's set-up, not the listing's work.
    const auto forget = [&] {
        if (first_listing) checkpoint::forget_history_memory();
    };
    forget();
    if (!ours() || !yardstick()) {
        state.SkipWithError("the untimed round failed");
        return;
    }
    if (alone) {
        for (auto _ : state) {
            state.PauseTiming();
            forget();
            state.ResumeTiming();
            if (!ours() || row_count != COMMITS + 1) {
                state.SkipWithError("unexpected row count, or the History failed");
                return;
            }
        }
        return;
    }
    bench::PairedRounds rounds;
    for (auto _ : state) {
        forget();
        if (!rounds.round(ours, yardstick) || row_count != COMMITS + 1) {
            state.SkipWithError("unexpected row count, or the History or git log failed");
            return;
        }
    }
    rounds.report(state, "list_us", "git_log_us");
}

void BM_ListCheckpointsOf2000Commits(benchmark::State& state) { list_against_git_log(state, false); }
void BM_FirstListingOf2000Commits(benchmark::State& state) { list_against_git_log(state, true); }
// For profiles: the first listing alone, many times.
void BM_FirstListingAloneOf2000Commits(benchmark::State& state) { list_against_git_log(state, true, true); }

void BM_WorstCaseLineDiff(benchmark::State& state) {
    bench::TempFolder temp;
    std::string older;
    std::string newer;
    for (int i = 0; i < 2000; ++i) {
        older += "old line " + std::to_string(i) + " with some text\n";
        newer += "new line " + std::to_string(i) + " with some text\n";
    }
    std::ofstream(temp.path() / "a.txt") << older;
    std::ofstream(temp.path() / "b.txt") << newer;
    const process::Options diff{.argv = {"git", "diff", "--no-index", "--no-color", (temp.path() / "a.txt").string(),
                                         (temp.path() / "b.txt").string()},
                                .cwd = temp.path()};

    double ours_us = 0, git_us = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto lines = checkpoint::diff_texts(older, newer);
        ours_us += bench::micros_since(start);
        start = std::chrono::steady_clock::now();
        auto plain = process::run(diff);
        git_us += bench::micros_since(start);
        // git answers 1 when the files differ.
        if (lines.size() != 4000 || !plain || plain->status.code != 1) {
            state.SkipWithError("unexpected diff");
            return;
        }
        benchmark::DoNotOptimize(lines);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["diff_us"] = ours_us / n;
    state.counters["git_diff_us"] = git_us / n;
    state.counters["ratio"] = git_us > 0 ? ours_us / git_us : 0;
}

}  // namespace

BENCHMARK(BM_ListCheckpointsOf2000Commits)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_FirstListingOf2000Commits)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_FirstListingAloneOf2000Commits)->Unit(benchmark::kMillisecond)->Iterations(100)->UseRealTime();
BENCHMARK(BM_WorstCaseLineDiff)->Unit(benchmark::kMillisecond)->MinTime(2.0);
