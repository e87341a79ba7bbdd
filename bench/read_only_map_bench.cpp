// The read-only scan of a 20,000-folder workspace folder on a cloud path (the cached map dropped
// before each walk) against `find <root> -type d | wc -l` on the same tree: a bare listing of
// every folder that reads no ignore file and decides nothing.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench_util.h"
#include "home_writability/scan.h"
#include "process/process.h"

namespace {

namespace fs = std::filesystem;
namespace scan = home_writability::scan;
using ReadOnlyBenchClock = std::chrono::steady_clock;

// 100 folders of 199 folders each (20,000 in all), every 50th inner folder read-only.
bool make_read_only_bench_tree(const fs::path& home) {
    std::error_code ec;
    for (int top = 0; top < 100; ++top) {
        const fs::path outer = home / ("dept" + std::to_string(top));
        for (int inner = 0; inner < 199; ++inner) {
            const fs::path folder = outer / ("project" + std::to_string(inner));
            fs::create_directories(folder, ec);
            if (ec) return false;
            if (inner % 50 == 0) ::chmod(folder.c_str(), 0555);
        }
    }
    return true;
}

void BM_ReadOnlyMapAgainstFind(benchmark::State& state) {
    bench::TempFolder tmp;
    const fs::path home = tmp.path() / "Library" / "CloudStorage" / "GoogleDrive-bench" / "ws";
    if (!make_read_only_bench_tree(home)) {
        state.SkipWithError("could not make the tree");
        return;
    }
    double scan_us = 0, find_us = 0;
    std::size_t roots = 0;
    bool truncated = false;
    for (auto _ : state) {
        scan::forget(home);
        auto start = ReadOnlyBenchClock::now();
        const scan::ReadOnlyMap map = scan::read_only_map(home);
        scan_us += bench::micros_since(start);
        roots = map.roots.size();
        truncated = map.truncated;

        start = ReadOnlyBenchClock::now();
        auto find = process::run({.argv = {"sh", "-c", "find \"$0\" -type d | wc -l", home.string()}},
                                 std::chrono::minutes(2));
        find_us += bench::micros_since(start);
        if (!find.ok() || !find->status.success()) {
            state.SkipWithError("find failed");
            return;
        }
    }
    for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
        ::chmod(it->path().c_str(), 0755);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["folders"] = 20'000;
    state.counters["roots"] = static_cast<double>(roots);
    state.counters["truncated"] = truncated ? 1 : 0;
    state.counters["scan_us"] = scan_us / n;
    state.counters["find_us"] = find_us / n;
    state.counters["ratio_vs_find"] = find_us > 0 ? scan_us / find_us : 0;
}
BENCHMARK(BM_ReadOnlyMapAgainstFind)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
