// The folder's changes against a session on a private repository where `main` changed 5,000 files
// after the session forked (3,000 modified, 1,000 added of which 50 are junk, 500 deleted, 500
// renamed): `compute_home_changes` (merge base, main's tip, the diff, the records) against the
// yardstick `git diff --name-status -M -z` alone on the same two revisions, started directly. The
// ratio is the component's whole overhead: two more git children, the runner and the reader. Both
// run in alternation so they see the same machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "home_changes/home_changes.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "lib/uuid.h"
#include "private_folders/private_folders.h"
#include "process/process.h"
#include "tolvane_git/gitdir.h"
#include "tolvane_git/runner.h"

namespace {

namespace fs = std::filesystem;
using HomeChangesClock = std::chrono::steady_clock;

constexpr int BASE_FILES = 4000;  // on main before the fork; 0..2999 modified, 3000..3499 deleted,
                                  // 3500..3999 renamed
constexpr int ADDED_FILES = 1000;  // every 20th a `.DS_Store`

std::string base_path(int i) { return "dir" + std::to_string(i % 100) + "/file" + std::to_string(i) + ".txt"; }

std::string inline_file(const std::string& path, const std::string& content) {
    return "M 100644 inline " + path + "\ndata " + std::to_string(content.size()) + "\n" + content + "\n";
}

std::string commit_header(const std::string& message, const std::string& from, int when) {
    return "commit refs/heads/main\ncommitter Bench <bench@example.invalid> " + std::to_string(when) +
           " +0000\ndata " + std::to_string(message.size()) + "\n" + message + "\nfrom " + from + "\n";
}

// The folder before the session: BASE_FILES files of a few lines each.
std::string base_stream(const std::string& from) {
    std::string out = commit_header("Sync folder state", from, 1'700'000'000);
    for (int i = 0; i < BASE_FILES; ++i)
        out += inline_file(base_path(i), "file " + std::to_string(i) + "\nsecond line\nthird line\n");
    return out;
}

// The folder's Save after the fork: the 5,000 changes.
std::string changes_stream(const std::string& from) {
    std::string out = commit_header("Saved to Home", from, 1'700'000'100);
    for (int i = 0; i < 3000; ++i)
        out += inline_file(base_path(i), "file " + std::to_string(i) + "\nchanged line\nthird line\n");
    for (int i = 3000; i < 3500; ++i) out += "D " + base_path(i) + "\n";
    for (int i = 3500; i < BASE_FILES; ++i) out += "R " + base_path(i) + " moved/" + base_path(i) + "\n";
    for (int i = 0; i < ADDED_FILES; ++i) {
        const std::string path = i % 20 == 0 ? "new" + std::to_string(i) + "/.DS_Store"
                                             : "new/added" + std::to_string(i) + ".md";
        out += inline_file(path, "added " + std::to_string(i) + "\n");
    }
    return out;
}

bool import_into(const fs::path& gitdir, const std::string& stream) {
    auto run = process::run(process::Options{.argv = {"git", "--git-dir", gitdir.string(), "fast-import", "--quiet"},
                                             .stdin_mode = process::Stdio::pipe},
                            std::chrono::minutes(2), stream);
    return run.ok() && run->status.success();
}

std::string main_tip_of(const fs::path& gitdir) {
    auto run = process::run(process::Options{.argv = {"git", "--git-dir", gitdir.string(), "rev-parse", "refs/heads/main"}});
    if (!run.ok() || !run->status.success()) return {};
    return run->out.substr(0, run->out.find('\n'));
}

// The repository's creation takes the application's repository-init lock.
struct HomeChangesAppState {
    HomeChangesAppState() { tolvane::managed::manage(std::make_shared<tolvane::AppState>()); }
    ~HomeChangesAppState() { tolvane::managed::clear(); }
};

void BM_HomeChangesOf5000Files(benchmark::State& state) {
    bench::Account account;
    HomeChangesAppState app;
    bench::TempFolder temp;
    const fs::path folder = temp.path() / "folder";
    fs::create_directories(folder);
    auto gitdir = tolvane_git::ensure_initialized(folder);
    auto sessions = private_folders::sessions_dir(folder.native());
    if (!gitdir || !sessions || !import_into(*gitdir, base_stream(main_tip_of(*gitdir)))) {
        state.SkipWithError("could not make the folder's repository");
        return;
    }
    const std::string baseline = main_tip_of(*gitdir);
    const fs::path worktree = *sessions / ("session-" + tolvane::uuid_v4());
    auto added = process::run(process::Options{
        .argv = {"git", "--git-dir", gitdir->string(), "worktree", "add", "-q", "-b", "session/bench", worktree.string(),
                 "main"}});
    if (!added.ok() || !added->status.success() || !import_into(*gitdir, changes_stream(baseline))) {
        state.SkipWithError("could not make the session and the folder's changes");
        return;
    }
    const std::string target = main_tip_of(*gitdir);
    const tolvane_git::ProjectGit git{*gitdir, folder};
    const process::Options yardstick{.argv = {"git", "--git-dir", gitdir->string(), "--work-tree", folder.string(),
                                              "diff", "--name-status", "-M", "-z", baseline, target},
                                     .cwd = folder};

    double component_us = 0, git_us = 0;
    std::size_t records = 0, yardstick_bytes = 0;
    for (auto _ : state) {
        auto start = HomeChangesClock::now();
        auto changes = home_changes::compute_home_changes(git, worktree, "bench");
        component_us += bench::micros_since(start);

        start = HomeChangesClock::now();
        auto plain = process::run(yardstick, std::chrono::minutes(2));
        git_us += bench::micros_since(start);
        if (!changes || changes->baseline != baseline || changes->target != target || !plain.ok() ||
            !plain->status.success()) {
            state.SkipWithError(changes ? "the yardstick's diff failed" : changes.error().c_str());
            return;
        }
        records = changes->files.size();
        yardstick_bytes = plain->out.size();
        benchmark::DoNotOptimize(changes);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["records"] = static_cast<double>(records);  // 5,000 less the 50 junk files
    state.counters["diff_bytes"] = static_cast<double>(yardstick_bytes);
    state.counters["component_us"] = component_us / n;
    state.counters["git_diff_us"] = git_us / n;
    state.counters["ratio"] = git_us > 0 ? component_us / git_us : 0;
}
BENCHMARK(BM_HomeChangesOf5000Files)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
