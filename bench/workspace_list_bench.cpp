// What one change of a 2,000-entry workspace list costs against its own yardstick: one
// `write_atomic` of the same bytes, timed in alternation in the same run. Recording an opened
// folder reads, parses, writes and announces the list; the clean-up also probes every folder.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench_util.h"
#include "lib/write_atomic.h"
#include "workspace_list/store.h"

namespace {

constexpr std::size_t WORKSPACE_LIST_BENCH_ENTRIES = 2000;

// 2,000 existing folders under `root`, listed in order with rising times.
workspace_list::Entries workspace_list_bench_entries(const std::filesystem::path& root) {
    workspace_list::Entries entries;
    for (std::size_t i = 0; i < WORKSPACE_LIST_BENCH_ENTRIES; ++i) {
        const std::filesystem::path folder = root / ("workspace-" + std::to_string(i));
        std::filesystem::create_directories(folder);
        entries.push_back({folder.filename().string(), folder, i + 1});
    }
    return entries;
}

// Times `change` and one write of the list it leaves, in alternation; reports both and the ratio.
template <class Setup, class Change>
void workspace_list_bench_ratio(benchmark::State& state, Setup setup, Change change) {
    using Clock = std::chrono::steady_clock;
    bench::Account account;
    bench::TempFolder folders;
    const auto data = accounts::data_dir();
    if (!data) {
        state.SkipWithError(data.error().c_str());
        return;
    }
    const workspace_list::Entries entries = workspace_list_bench_entries(folders.path());
    if (!workspace_list::write_entries_in(*data, entries)) {
        state.SkipWithError("the list could not be written");
        return;
    }
    const std::filesystem::path yardstick = folders.path() / "yardstick.json";
    double change_us = 0, write_us = 0;
    std::uint64_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        setup(*data, entries, folders.path(), ++round);
        state.ResumeTiming();
        auto start = Clock::now();
        if (!change(folders.path(), round)) {
            state.SkipWithError("the change failed");
            return;
        }
        change_us += bench::micros_since(start);
        const auto bytes = workspace_list::serialized(workspace_list::load());
        start = Clock::now();
        if (!bytes || !tolvane::write_atomic(yardstick, *bytes)) {
            state.SkipWithError("the yardstick write failed");
            return;
        }
        write_us += bench::micros_since(start);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["change_us"] = change_us / n;
    state.counters["write_atomic_us"] = write_us / n;
    state.counters["ratio"] = write_us > 0 ? change_us / write_us : 0;
}

// Each round opens the 1,000th folder again at a later time: a real change, written every time.
void BM_WorkspaceListOpenedRatio(benchmark::State& state) {
    workspace_list_bench_ratio(
        state, [](const auto&, const auto&, const auto&, std::uint64_t) {},
        [](const std::filesystem::path& root, std::uint64_t round) {
            workspace_list::record_opened_at(root / "workspace-999", WORKSPACE_LIST_BENCH_ENTRIES + round);
            return true;
        });
}

// Each round lists one folder that is gone; the clean-up probes all 2,001 and drops it.
void BM_WorkspaceListCleanUpRatio(benchmark::State& state) {
    workspace_list_bench_ratio(
        state,
        [](const std::filesystem::path& data, const workspace_list::Entries& entries, const std::filesystem::path& root,
           std::uint64_t round) {
            workspace_list::Entries with_gone = entries;
            with_gone.push_back({"gone", root / ("gone-" + std::to_string(round)), round});
            (void)workspace_list::write_entries_in(data, with_gone);
        },
        [](const std::filesystem::path&, std::uint64_t) { return workspace_list::clean_up().ok(); });
}

BENCHMARK(BM_WorkspaceListOpenedRatio)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorkspaceListCleanUpRatio)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
