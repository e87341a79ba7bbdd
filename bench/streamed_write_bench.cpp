// Streamed writes against the system's own tools on the same file system in the same run: a
// 1 GiB upload in 4 MiB chunks through Streams::append (each chunk opens, appends and closes)
// against `dd` writing the same number of bytes in the same block size, and `tree_size` and
// `copy_tree_counted` over a 10,000-file tree against `du -sb` and `cp -r`. The argument of the
// upload is its size in MiB (filter on "/64" for a quick run).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "process/process.h"
#include "streamed_write/files.h"
#include "streamed_write/streams.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each benchmark times library calls and outside commands in turn within one iteration and adds
// the microseconds to separate totals. After the loop these become per-iteration means and ratios.
// Setup and removal of outputs stay out of those hand-taken spans, and removal lets each iteration
// start from the same state. A failed step ends the benchmark through SkipWithError before any
// counter is set. This chunk size is 4 MiB and has to agree with the `bs=4M` given to dd.
constexpr std::size_t streamed_write_bench_chunk = 4194304;

// False covers both a command that could not be run and one that ended without success;
// `ran->status` is read only once `ok()` has shown there is a result. The callers' clocks run
// around this call, so starting the process counts towards the command's time.
bool streamed_write_bench_run(std::vector<std::string> argv) {
    auto ran = process::run({.argv = std::move(argv)}, std::chrono::minutes(5));
    return ran.ok() && ran->status.success();
}

void BM_StreamedUploadAgainstDd(benchmark::State& state) {
    bench::TempFolder tmp;
    const std::int64_t mib = state.range(0);
    // 64 MiB gives 64 * 1048576 / 4194304 = 16 chunks, and 1024 MiB gives 256. The division drops
    // a remainder, so sizes should be multiples of 4; dd gets the same count either way.
    const std::size_t chunks = static_cast<std::size_t>(mib) * 1048576 / streamed_write_bench_chunk;
    const std::string chunk(streamed_write_bench_chunk, 'z');
    streamed_write::Streams streams;
    double stream_us = 0, dd_us = 0;
    for (auto _ : state) {
        const fs::path root = tmp.path() / "upload";
        streams.open("bench", root, streamed_write::MAX_FILE_BYTES, streamed_write::MAX_FILES);
        auto start = Clock::now();
        for (std::size_t i = 0; i < chunks; ++i) {
            auto written = streams.append("bench", "upload.bin", chunk);
            if (!written) {
                state.SkipWithError(written.error().c_str());
                return;
            }
        }
        // The clock is read before `close` and `remove_all`, and was started after `open`, so only
        // the appends are counted.
        stream_us += bench::micros_since(start);
        (void)streams.close("bench");
        fs::remove_all(root);

        const fs::path dd_file = tmp.path() / "dd.bin";
        start = Clock::now();
        const bool dd = streamed_write_bench_run({"dd", "if=/dev/zero", "of=" + dd_file.string(), "bs=4M",
                                                  "count=" + std::to_string(chunks), "status=none"});
        dd_us += bench::micros_since(start);
        // Removal comes before the check on dd; `fs::remove` just returns false when the file was
        // never made.
        fs::remove(dd_file);
        if (!dd) {
            state.SkipWithError("dd failed");
            return;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["stream_us"] = stream_us / n;
    state.counters["dd_us"] = dd_us / n;
    // Dividing the totals gives the same ratio as dividing the means, since the iteration count
    // cancels out. Above 1 the streamed upload is slower than dd.
    state.counters["ratio_vs_dd"] = dd_us > 0 ? stream_us / dd_us : 0;
}
// Real time is needed because dd works in a child process, whose CPU time the benchmark thread's
// own clock would miss.
BENCHMARK(BM_StreamedUploadAgainstDd)->Arg(64)->Arg(1024)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// 100 folders of 100 small files.
void streamed_write_bench_tree(const fs::path& root) {
    // 100 folders times 100 files gives the 10,000 that the benchmark below checks `size.files`
    // against, so the two must change together.
    for (int d = 0; d < 100; ++d) {
        const fs::path folder = root / ("d" + std::to_string(d));
        fs::create_directories(folder);
        for (int f = 0; f < 100; ++f) std::ofstream(folder / ("f" + std::to_string(f))) << "file " << d << '/' << f;
    }
}

void BM_TreeSizeAndCopyAgainstDuAndCp(benchmark::State& state) {
    bench::TempFolder tmp;
    const fs::path source = tmp.path() / "tree";
    streamed_write_bench_tree(source);
    double size_us = 0, du_us = 0, copy_us = 0, cp_us = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        const auto size = streamed_write::tree_size(source);
        size_us += bench::micros_since(start);
        benchmark::DoNotOptimize(size);

        start = Clock::now();
        const bool du = streamed_write_bench_run({"du", "-sb", source.string()});
        du_us += bench::micros_since(start);

        std::uint64_t files = 0;
        start = Clock::now();
        // The copy lands beside `tree`, not inside it, so the source that tree_size and du measure
        // never grows.
        const auto copied = streamed_write::copy_tree_counted(source, tmp.path() / "copy", files);
        copy_us += bench::micros_since(start);
        fs::remove_all(tmp.path() / "copy");

        start = Clock::now();
        const bool cp = streamed_write_bench_run({"cp", "-r", source.string(), (tmp.path() / "cp").string()});
        cp_us += bench::micros_since(start);
        // This must go before the next iteration: `cp -r` into a folder that exists would put the
        // tree at `cp/tree` instead of making `cp` itself.
        fs::remove_all(tmp.path() / "cp");
        // Checked only after both copies are removed. The file count guards against timing a walk
        // that missed part of the tree.
        if (!copied || !du || !cp || size.files != 10000) {
            state.SkipWithError("the copy, du or cp failed");
            return;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["tree_size_us"] = size_us / n;
    state.counters["du_us"] = du_us / n;
    state.counters["copy_us"] = copy_us / n;
    state.counters["cp_us"] = cp_us / n;
    state.counters["ratio_vs_du"] = du_us > 0 ? size_us / du_us : 0;
    state.counters["ratio_vs_cp"] = cp_us > 0 ? copy_us / cp_us : 0;
}
BENCHMARK(BM_TreeSizeAndCopyAgainstDuAndCp)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
