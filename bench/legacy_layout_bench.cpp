// What the older-layout copy costs against `cp -a` on the same repository-like tree (about 10,000
// files and 200 MB), measured in the same run and alternated, so the ratio compares copies made
// under the same disk and cache conditions.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "legacy_layout/legacy_layout.h"
#include "process/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Incompressible bytes, cheaply: a file system that compresses or deduplicates must not make one
// side look faster.
struct Noise {
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    void fill(std::string& bytes) {
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            std::memcpy(bytes.data() + i, &state, 8);
        }
    }
};

struct TreeShape {
    std::size_t files = 0;
    std::uint64_t bytes = 0;
};

// A source tree as a repository has it: a few hundred folders, mostly small text-sized files, a
// hundred large ones (assets, archives), a few links.
TreeShape make_repository(const fs::path& root) {
    Noise noise;
    TreeShape shape;
    std::string small((8 << 10) + 256, '\0'), large(1600 << 10, '\0');
    for (int top = 0; top < 20; ++top) {
        for (int sub = 0; sub < 25; ++sub) {
            const fs::path folder = root / ("pkg" + std::to_string(top)) / ("mod" + std::to_string(sub));
            fs::create_directories(folder);
            for (int f = 0; f < 20; ++f) {
                const bool big = (top * 25 + sub) % 5 == 0 && f == 0;
                std::string& bytes = big ? large : small;
                noise.fill(bytes);
                // Small files of varying size, from a few hundred bytes to 8 KB.
                const std::size_t size = big ? bytes.size() : 256 + static_cast<std::size_t>(noise.state % (8 << 10));
                std::ofstream(folder / ("file" + std::to_string(f) + (big ? ".bin" : ".txt")), std::ios::binary)
                    .write(bytes.data(), static_cast<std::streamsize>(std::min(size, bytes.size())));
                ++shape.files;
                shape.bytes += std::min(size, bytes.size());
            }
            fs::create_symlink("file0.txt", folder / "link");
        }
    }
    return shape;
}

void BM_LegacyCopyVsCpA(benchmark::State& state) {
    bench::TempFolder folder;
    const fs::path source = folder.path() / "repo";
    const TreeShape shape = make_repository(source);
    state.counters["files"] = static_cast<double>(shape.files);
    state.counters["MB"] = static_cast<double>(shape.bytes) / 1e6;

    double ours_ms = 0, cp_ms = 0;
    int round = 0;
    for (auto _ : state) {
        const fs::path ours = folder.path() / ("ours" + std::to_string(round));
        const fs::path theirs = folder.path() / ("cp" + std::to_string(round));
        const auto time_ours = [&] {
            const auto start = Clock::now();
            auto copied = legacy_layout::copy(source, ours);
            ours_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            return copied.ok() && *copied;
        };
        const auto time_cp = [&] {
            const auto start = Clock::now();
            auto ran = process::run({.argv = {"cp", "-a", source.string(), theirs.string()}}, std::chrono::minutes(10));
            cp_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            return ran.ok() && ran->status.success();
        };
        // Alternate which goes first, so neither always meets the colder cache.
        const bool ok = round % 2 == 0 ? time_ours() && time_cp() : time_cp() && time_ours();
        if (!ok) {
            state.SkipWithError("a copy failed");
            return;
        }
        state.PauseTiming();
        std::error_code ec;
        fs::remove_all(ours, ec);
        fs::remove_all(theirs, ec);
        ::sync();
        state.ResumeTiming();
        ++round;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["legacy_copy_ms"] = ours_ms / n;
    state.counters["cp_a_ms"] = cp_ms / n;
    state.counters["ratio"] = cp_ms > 0 ? ours_ms / cp_ms : 0;
}

BENCHMARK(BM_LegacyCopyVsCpA)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
