// The document headers of 2,000 Markdown files against `head -c 4096` of the same files through
// `xargs` (the same bytes read, with no parsing): what reading only each file's head costs beside
// the plainest program that does the same reads.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "file_headers/file_headers.h"
#include "process/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 2,000 files of 20 folders, each a short front matter and a 12 KB body, so the limit matters.
std::vector<std::string> make_documents(const fs::path& root) {
    std::vector<std::string> paths;
    const std::string body(12 * 1024, 'b');
    for (int i = 0; i < 2000; ++i) {
        const fs::path folder = root / ("notes" + std::to_string(i % 20));
        fs::create_directories(folder);
        const fs::path file = folder / ("doc" + std::to_string(i) + ".md");
        std::ofstream(file) << "---\ntitle: Document " << i << "\nstatus: draft\ntags:\n  - a\n---\n" << body;
        paths.push_back(file.string());
    }
    return paths;
}

void BM_FileHeadersAgainstHeadThroughXargs(benchmark::State& state) {
    bench::TempFolder tmp;
    const auto paths = make_documents(tmp.path());
    std::string names;
    for (const auto& p : paths) names += p + '\0';

    double headers_us = 0, head_us = 0;
    std::size_t read = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        const auto headers = file_headers::read_headers(paths);
        headers_us += bench::micros_since(start);
        read = headers.size();

        start = Clock::now();
        auto head = process::run({.argv = {"xargs", "-0", "head", "-q", "-c", "4096"}, .stdin_mode = process::Stdio::pipe},
                                 std::chrono::minutes(2), names);
        head_us += bench::micros_since(start);
        if (!head.ok() || !head->status.success() || read != paths.size()) {
            state.SkipWithError("xargs head failed or a header was left out");
            return;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["files"] = static_cast<double>(read);
    state.counters["headers_us"] = headers_us / n;
    state.counters["head_xargs_us"] = head_us / n;
    state.counters["ratio"] = head_us > 0 ? headers_us / head_us : 0;
}
BENCHMARK(BM_FileHeadersAgainstHeadThroughXargs)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
