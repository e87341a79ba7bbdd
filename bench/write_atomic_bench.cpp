// What the flush before the rename costs a state-file write: the same write with and without it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench_util.h"
#include "lib/write_atomic.h"

namespace {

void write_state_file(benchmark::State& state, bool flush) {
    std::string folder = (std::filesystem::temp_directory_path() / "tolvane-bench-XXXXXX").string();
    // `mkdtemp` replaces the six X characters in place, so it needs the writable buffer, and
    // `folder` holds the real name afterwards.
    if (!::mkdtemp(folder.data())) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::filesystem::path target = std::filesystem::path(folder) / "state.json";
    const std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        // A failed write leaves the loop with `break` rather than returning, so the folder is
        // still removed below.
        if (auto written = tolvane::detail::write_atomic(target, bytes, flush); !written) {
            state.SkipWithError(written.error().c_str());
            break;
        }
    }
    // 1,000 iterations at 4,096 bytes count as 4,096,000 bytes, from which the library derives the
    // throughput.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    std::error_code ec;
    // The overload with an error code does not throw when the removal fails.
    std::filesystem::remove_all(folder, ec);
}

void BM_WriteAtomicFlushed(benchmark::State& state) { write_state_file(state, true); }
void BM_WriteAtomicUnflushed(benchmark::State& state) { write_state_file(state, false); }

// A 4 KB state file written both ways in alternation, so the ratio compares writes made under the
// same disk conditions.
void BM_WriteAtomicFlushRatio(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    bench::TempFolder folder;
    const std::filesystem::path target = folder.path() / "state.json";
    const std::string bytes(4 << 10, 'x');
    double flushed_us = 0, unflushed_us = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        bool ok = static_cast<bool>(tolvane::detail::write_atomic(target, bytes, true));
        flushed_us += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        start = Clock::now();
        // The call stands before `&& ok`, so the unflushed write is made and timed even when the
        // flushed one failed.
        ok = static_cast<bool>(tolvane::detail::write_atomic(target, bytes, false)) && ok;
        unflushed_us += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (!ok) {
            state.SkipWithError("write_atomic failed");
            return;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["flushed_us"] = flushed_us / n;
    state.counters["unflushed_us"] = unflushed_us / n;
    // Above 1 the flush costs time: 900 µs against 300 µs gives 3. The test avoids a division by
    // zero.
    state.counters["ratio"] = unflushed_us > 0 ? flushed_us / unflushed_us : 0;
}

// The arguments are sizes in bytes, 4,096 and 262,144, read back through `range(0)`.
BENCHMARK(BM_WriteAtomicFlushed)->Arg(4 << 10)->Arg(256 << 10);
BENCHMARK(BM_WriteAtomicUnflushed)->Arg(4 << 10)->Arg(256 << 10);
// Waiting for the disk uses little CPU time, so the iteration count is chosen by wall time.
BENCHMARK(BM_WriteAtomicFlushRatio)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
