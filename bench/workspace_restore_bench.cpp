// The restore's folder probe. Against its own 300 ms budget: 100 folders of which 20 never answer
// should cost about the budget and no more (ratio near 1). Against 100 plain sequential `stat`
// calls in the same run: what the parallel probe's threads cost when every folder answers.
#include <sys/stat.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "workspace_restore/restore_plan.h"

namespace {

using WorkspaceRestoreBenchClock = std::chrono::steady_clock;

// 100 real folders in `root`.
std::vector<std::string> workspace_restore_bench_folders(const std::filesystem::path& root) {
    std::vector<std::string> folders;
    for (int i = 0; i < 100; ++i) {
        const std::filesystem::path folder = root / ("workspace-" + std::to_string(i));
        std::filesystem::create_directories(folder);
        folders.push_back(folder.string());
    }
    return folders;
}

// 20 of the 100 folders hang until the pass is over; each pass releases its own hung probes
// afterwards so no thread outlives the run.
void BM_WorkspaceRestoreProbeHungRatio(benchmark::State& state) {
    bench::TempFolder root;
    const std::vector<std::string> folders = workspace_restore_bench_folders(root.path());
    double total_us = 0;
    for (auto _ : state) {
        auto release = std::make_shared<std::promise<void>>();
        std::shared_future<void> released = release->get_future().share();
        const workspace_restore::DirectoryProbe probe = [released](const std::string& path) {
            const std::string name = std::filesystem::path(path).filename().string();
            const int index = std::stoi(name.substr(name.find('-') + 1));
            if (index % 5 == 0) std::shared_future<void>(released).wait();  // 20 of 100 hang; each waits on its own copy
            return workspace_restore::is_existing_directory(path);
        };
        const auto start = WorkspaceRestoreBenchClock::now();
        const auto states = workspace_restore::probe_all(folders, probe);
        total_us += bench::micros_since(start);
        release->set_value();
        benchmark::DoNotOptimize(states);
    }
    const double per_pass_us = total_us / static_cast<double>(state.iterations());
    const double budget_us =
        std::chrono::duration<double, std::micro>(workspace_restore::FOLDER_PROBE_DEADLINE).count();
    state.counters["pass_us"] = per_pass_us;
    state.counters["ratio"] = per_pass_us / budget_us;
}

// Every folder answers: the parallel probe against 100 sequential `stat` calls, alternated in
// each iteration so both run under the same conditions.
void BM_WorkspaceRestoreProbeAnsweringRatio(benchmark::State& state) {
    bench::TempFolder root;
    const std::vector<std::string> folders = workspace_restore_bench_folders(root.path());
    double probe_us = 0, stat_us = 0;
    for (auto _ : state) {
        auto start = WorkspaceRestoreBenchClock::now();
        const auto states = workspace_restore::probe_all(folders);
        probe_us += bench::micros_since(start);
        benchmark::DoNotOptimize(states);

        start = WorkspaceRestoreBenchClock::now();
        int directories = 0;
        for (const std::string& folder : folders) {
            struct stat st {};
            if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ++directories;
        }
        stat_us += bench::micros_since(start);
        benchmark::DoNotOptimize(directories);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["probe_all_us"] = probe_us / n;
    state.counters["sequential_stat_us"] = stat_us / n;
    state.counters["ratio"] = stat_us > 0 ? probe_us / stat_us : 0;
}

BENCHMARK(BM_WorkspaceRestoreProbeHungRatio)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WorkspaceRestoreProbeAnsweringRatio)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
