// What the flush to disk costs an atomic state-file write of 4 KB.
#include <benchmark/benchmark.h>
#include <chrono>
#include <string>

#include "bench_util.h"
#include "lib/write_atomic.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string& four_kb() {
    static const std::string bytes(4096, 'x');
    return bytes;
}

void BM_WriteAtomic(benchmark::State& state) {
    const bool flush = state.range(0) != 0;
    bench::TempFolder folder;
    const auto path = folder.path() / "state.json";
    for (auto _ : state) {
        if (!tolvane::detail::write_atomic(path, four_kb(), flush)) {
            state.SkipWithError("write_atomic failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * four_kb().size()));
}

// Both forms in alternation, so the ratio compares writes made under the same disk conditions.
void BM_WriteAtomicFlushRatio(benchmark::State& state) {
    bench::TempFolder folder;
    const auto path = folder.path() / "state.json";
    double with_flush = 0, without_flush = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        bool ok = static_cast<bool>(tolvane::detail::write_atomic(path, four_kb(), true));
        with_flush += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        start = Clock::now();
        ok = static_cast<bool>(tolvane::detail::write_atomic(path, four_kb(), false)) && ok;
        without_flush += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (!ok) {
            state.SkipWithError("write_atomic failed");
            return;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["flush_us"] = with_flush / n;
    state.counters["no_flush_us"] = without_flush / n;
    state.counters["ratio"] = without_flush > 0 ? with_flush / without_flush : 0;
}

}  // namespace

BENCHMARK(BM_WriteAtomic)->ArgName("flush")->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteAtomicFlushRatio)->UseRealTime()->Unit(benchmark::kMicrosecond);
