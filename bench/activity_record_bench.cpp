// What recording a Save of 1,000 changed files costs against `git diff --numstat -M -z` of the same
// two commits, timed in alternation in the same run. The files sit in two top-level folders, so the
// Save makes two entries of 500 files each (over 100 files: no diffs are read for them). Each round
// writes and commits its entries onto `main` anew; the two commits the Save compares stay the same.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "activity_capture/record_save.h"
#include "activity_capture/serial.h"
#include "bench_util.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "process/process.h"
#include "tolvane_git/gitdir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Makes a repository with two commits that differ in every file, then has each round record that
// pair as a Save and run `git diff` over it. The recording is started in the background, so a
// round waits on the serial queue before it stops the clock. Checks on `main` follow, outside the
// timed spans, and the first failed one ends the benchmark with an error. The git helper serves
// the setup, the checks and the yardstick alike, so they share one set of options.
constexpr int ACTIVITY_RECORD_BENCH_FILES = 1000;

// Gives false both when git cannot be run and when it exits with an error; `out` is written only
// on success. Newlines at the end are dropped, so a commit id can be compared or passed on as an
// argument.
bool activity_record_bench_git(const fs::path& gitdir, const fs::path& worktree, std::vector<std::string> args,
                               std::string* out = nullptr) {
    // `gc.auto=0` keeps these commands from starting git's automatic housekeeping, which would
    // disturb the timings. The name and email let `commit` work on a machine with no git identity
    // set up.
    std::vector<std::string> argv{"git",
                                  "-c",
                                  "gc.auto=0",
                                  "-c",
                                  "user.name=Bench",
                                  "-c",
                                  "user.email=bench@example.invalid",
                                  "--git-dir",
                                  gitdir.string(),
                                  "--work-tree",
                                  worktree.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = process::run(process::Options{.argv = argv});
    if (!run || !run->status.success()) return false;
    if (out) {
        *out = run->out;
        while (!out->empty() && out->back() == '\n') out->pop_back();
    }
    return true;
}

// Writes `round`'s text into every file and commits them; answers the new commit's id.
std::string activity_record_bench_commit(const fs::path& gitdir, const fs::path& folder, int round) {
    for (int i = 0; i < ACTIVITY_RECORD_BENCH_FILES; ++i) {
        // Even numbers go to `docs` and odd ones to `src`: file 0 is `docs/file-0.txt`, file 1 is
        // `src/file-1.txt`, which gives 500 in each.
        const fs::path path = folder / (i % 2 == 0 ? "docs" : "src") / ("file-" + std::to_string(i) + ".txt");
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        // The round number stands in each line, so going from round 0 to round 1 changes all five
        // lines of a file. With the same text twice, the second commit would have nothing to
        // commit and fail.
        for (int line = 0; line < 5; ++line) out << "line " << line << " of file " << i << " round " << round << "\n";
    }
    std::string id;
    // The first command that fails stops the chain, and the empty id tells the caller.
    if (!activity_record_bench_git(gitdir, folder, {"add", "-A"}) ||
        !activity_record_bench_git(gitdir, folder, {"commit", "-q", "-m", "round " + std::to_string(round)}) ||
        !activity_record_bench_git(gitdir, folder, {"rev-parse", "HEAD"}, &id))
        return "";
    return id;
}

void BM_ActivityRecordSaveRatio(benchmark::State& state) {
    bench::Account account;
    bench::TempFolder home;
    // Emptied first, so that no state left by an earlier benchmark in this process stays in use.
    tolvane::managed::clear();
    tolvane::managed::manage(std::make_shared<tolvane::AppState>());
    const fs::path folder = home.path() / "folder";
    fs::create_directories(folder);
    auto gitdir = tolvane_git::ensure_initialized(folder);
    if (!gitdir) {
        state.SkipWithError(gitdir.error().c_str());
        return;
    }
    const std::string base = activity_record_bench_commit(*gitdir, folder, 0);
    const std::string saved = activity_record_bench_commit(*gitdir, folder, 1);
    if (base.empty() || saved.empty()) {
        state.SkipWithError("the two commits could not be made");
        return;
    }
    activity_capture::SaveContext context;
    context.session_id = "s-1";
    context.session = "S";
    context.since = activity_capture::Boundary::whole_conversation();
    context.author_id = "u-1";
    context.author_name = "Bench";
    const std::vector<std::string> numstat{"diff", "--numstat", "-M", "-z", base, saved};
    // Empty before the first round, so that round passes the comparison with any commit id.
    std::string tip;
    double record_us = 0, diff_us = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        activity_capture::spawn_record_save(*gitdir, folder.string(), base, saved, context);
        // Uses the same folder and session id as the recording above. A different key could end
        // the wait early, leaving work out of the time and the checks below without their commit.
        activity_capture::serial::enqueue(folder.string(), "s-1").wait();
        record_us += bench::micros_since(start);
        std::string subject;
        if (!activity_record_bench_git(*gitdir, folder, {"log", "-1", "--format=%s", "main"}, &subject) ||
            subject != "Activity: save of session S") {
            state.SkipWithError("the Save's entries were not committed");
            return;
        }
        std::string now;
        // The subject alone proves nothing from the second round on, because `main` still carries
        // the one from the round before. Only a moved tip shows that this round committed.
        if (!activity_record_bench_git(*gitdir, folder, {"rev-parse", "main"}, &now) || now == tip) {
            state.SkipWithError("a round committed nothing");
            return;
        }
        tip = now;
        std::string out;
        start = Clock::now();
        if (!activity_record_bench_git(*gitdir, folder, numstat, &out) || out.empty()) {
            state.SkipWithError("git diff failed");
            return;
        }
        diff_us += bench::micros_since(start);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["record_us"] = record_us / n;
    state.counters["git_diff_us"] = diff_us / n;
    state.counters["ratio"] = diff_us > 0 ? record_us / diff_us : 0;
    tolvane::managed::clear();
}
// The fixed count keeps the library from calling the function again while it looks for a suitable
// number of rounds, which would repeat the whole setup.
BENCHMARK(BM_ActivityRecordSaveRatio)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
