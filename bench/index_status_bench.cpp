// Snapshots of a folder whose index lost its file status, against the snapshot of the same folder
// on a healthy index in the same run: a folder shaped like a copy of a public repository (4,847
// source files of about 1.5 KB in 120 folders), snapshotted once, then each round a snapshot on the
// healthy index that snapshot left (put back each round: the yardstick), git's `read-tree` without -m of the same tree (every entry loses
// its status, as the metadata untracking and the missing-index repair used to leave it), and the
// first and the second snapshot after the loss. The first hashes every file and writes the status
// back; the second should cost what a healthy one does (`ratio`, the second's median over the
// healthy one's, goal at most 1.2; `first_ratio`, the first's). Arg 0: the whole walk; arg 1: the
// reconcile.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "checkpoint/snapshot.h"
#include "libgit/libgit.h"
#include "snapshot_bench_util.h"

namespace {
namespace index_status_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace bench::snapshots;

constexpr int FILES = 4847;
constexpr int FOLDERS = 120;

// A source file of about 1.5 KB whose text depends on its number.
std::string source_text(int n) {
    std::string out = "/* file " + std::to_string(n) + " */\n#include \"common.h\"\n\n";
    for (int line = 0; out.size() < 1500; ++line)
        out += "static int f" + std::to_string(n) + "_" + std::to_string(line) + "(int x) { return x + " +
               std::to_string(line) + "; }\n";
    return out;
}

void make_folder(const fs::path& root) {
    for (int i = 0; i < FILES; ++i) {
        const fs::path dir = root / ("dir" + std::to_string(i % FOLDERS / 10)) / ("sub" + std::to_string(i % FOLDERS));
        if (i < FOLDERS) fs::create_directories(dir);
        std::ofstream(dir / ("f" + std::to_string(i) + ".c"), std::ios::binary) << source_text(i);
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// `git` with its output (trimmed), or "" when it failed.
std::string git_out(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = process::run({.argv = argv}, std::chrono::minutes(10));
    if (!out.ok() || !out->status.success()) return "";
    std::string text = out->out;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

void BM_SnapshotAfterTheIndexLostItsStatus(benchmark::State& state) {
    bench::TempFolder temp;
    const fs::path folder = temp.path() / "folder";
    const fs::path gitdir = temp.path() / "repo.git";
    make_folder(folder);
    const checkpoint::SnapshotScope scope{
        state.range(0) == 0 ? checkpoint::SnapshotScope::Kind::cold : checkpoint::SnapshotScope::Kind::reconcile, {}};
    auto repo = make_gitdir(gitdir) ? open_for(gitdir, folder) : libgit::Repository{};
    if (!repo || !snapshot(repo.get(), {checkpoint::SnapshotScope::Kind::cold, {}})) {
        state.SkipWithError("first snapshot failed");
        return;
    }
    const std::string tree = git_out(with_repo(gitdir, folder, {"write-tree"}));
    const fs::path healthy_index = temp.path() / "healthy-index";
    std::error_code copied;
    fs::copy_file(gitdir / "index", healthy_index, copied);
    if (tree.empty() || copied) {
        state.SkipWithError("write-tree failed");
        return;
    }
    std::vector<double> healthy, first, second;
    repo.reset();
    // Each snapshot on a handle of its own, as the app's commands open one, so each reads the index.
    const auto timed = [&](std::vector<double>& into) {
        auto own = open_for(gitdir, folder);
        const auto start = Clock::now();
        const bool ok = own && snapshot(own.get(), scope);
        into.push_back(bench::micros_since(start));
        return ok;
    };
    for (auto _ : state) {
        // The yardstick on the index as the first snapshot left it, whatever the rounds before did.
        fs::copy_file(healthy_index, gitdir / "index", fs::copy_options::overwrite_existing, copied);
        const bool ok = !copied && timed(healthy) && git(with_repo(gitdir, folder, {"read-tree", tree})) &&
                        timed(first) && timed(second);
        if (!ok) {
            state.SkipWithError("a snapshot failed");
            return;
        }
    }
    const double h = median(healthy), f = median(first), s = median(second);
    state.counters["healthy_ms"] = h / 1000.0;
    state.counters["first_ms"] = f / 1000.0;
    state.counters["second_ms"] = s / 1000.0;
    state.counters["first_ratio"] = h > 0 ? f / h : 0;
    state.counters["ratio"] = h > 0 ? s / h : 0;
}

}  // namespace index_status_bench
}  // namespace

BENCHMARK(index_status_bench::BM_SnapshotAfterTheIndexLostItsStatus)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(7)
    ->UseRealTime();
