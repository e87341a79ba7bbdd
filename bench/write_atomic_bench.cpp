// What the flush before the rename costs a state-file write: the same write with and without it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "lib/write_atomic.h"

namespace {

void write_state_file(benchmark::State& state, bool flush) {
    std::string folder = (std::filesystem::temp_directory_path() / "tolvane-bench-XXXXXX").string();
    if (!::mkdtemp(folder.data())) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::filesystem::path target = std::filesystem::path(folder) / "state.json";
    const std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        if (auto written = tolvane::detail::write_atomic(target, bytes, flush); !written) {
            state.SkipWithError(written.error().c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

void BM_WriteAtomicFlushed(benchmark::State& state) { write_state_file(state, true); }
void BM_WriteAtomicUnflushed(benchmark::State& state) { write_state_file(state, false); }

BENCHMARK(BM_WriteAtomicFlushed)->Arg(4 << 10)->Arg(256 << 10);
BENCHMARK(BM_WriteAtomicUnflushed)->Arg(4 << 10)->Arg(256 << 10);

}  // namespace
