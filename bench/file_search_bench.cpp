// The file search against ripgrep's file listing on the same generated tree of 100,000 entries, in
// the same run: a whole walk (a query that matches nothing, a limit above the entry count) against
// `rg --files --no-ignore --iglob '*<query>*' <root>`, and a limit of 50 with a query that matches
// early against the same `rg` cut after its first 50 lines, as `| head -n 50` does (this benchmark
// reads 50 lines and closes the pipe, so rg ends on the broken pipe like under head). Also the
// memory the command's answer for every entry of that tree takes at its peak against its own size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "bench_util.h"
#include "filesystem/search.h"
#include "process/process.h"

namespace {
namespace file_search_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 100 top folders × 10 folders × 98 files, plus the 1,100 folders: 99,100 entries, none hidden.
std::size_t make_search_tree(const fs::path& root) {
    std::size_t entries = 0;
    for (int top = 0; top < 100; ++top) {
        const fs::path a = root / ("pkg" + std::to_string(top));
        fs::create_directories(a);
        ++entries;
        for (int mid = 0; mid < 10; ++mid) {
            const fs::path b = a / ("mod" + std::to_string(mid));
            fs::create_directories(b);
            ++entries;
            for (int f = 0; f < 98; ++f) {
                std::ofstream(b / ("file" + std::to_string(f) + (f % 2 ? ".rs" : ".md")));
                ++entries;
            }
        }
    }
    return entries;
}

// rg's listing, whole or cut after `lines` lines; answers how many lines were read, or -1.
long rg_lines(const fs::path& root, const std::string& query, std::optional<long> lines) {
    auto child = process::start({.argv = {"rg", "--files", "--no-ignore", "--iglob", "*" + query + "*", root.string()},
                                 .stderr_mode = process::Stdio::null});
    if (!child) return -1;
    long seen = 0;
    char buffer[65536];
    bool done = false;
    while (!done) {
        const ssize_t n = ::read(child->stdout_fd(), buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == '\n' && ++seen == lines.value_or(-1)) {
                done = true;
                break;
            }
        }
    }
    ::close(child->take_stdout());
    auto status = child->wait(std::chrono::minutes(1));
    if (!status || !*status) return -1;
    return seen;
}

struct SearchTree {
    bench::TempFolder tmp;
    fs::path root = tmp.path() / "tree";
    std::size_t entries = make_search_tree(root);
};

void BM_FileSearchWholeWalkAgainstRipgrep(benchmark::State& state) {
    SearchTree tree;
    double search_us = 0, rg_us = 0;
    std::size_t hits = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto found = filesystem::search_files(tree.root, "no-such-fragment", tree.entries + 1);
        search_us += bench::micros_since(start);
        start = Clock::now();
        const long listed = rg_lines(tree.root, "no-such-fragment", std::nullopt);
        rg_us += bench::micros_since(start);
        if (!found || listed != 0) {
            state.SkipWithError("the search or rg failed");
            return;
        }
        hits = found->size();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["entries"] = static_cast<double>(tree.entries);
    state.counters["hits"] = static_cast<double>(hits);
    state.counters["search_us"] = search_us / n;
    state.counters["rg_us"] = rg_us / n;
    state.counters["ratio"] = rg_us > 0 ? search_us / rg_us : 0;
}
BENCHMARK(BM_FileSearchWholeWalkAgainstRipgrep)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileSearchFirst50AgainstRipgrepHead(benchmark::State& state) {
    SearchTree tree;
    double search_us = 0, rg_us = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto found = filesystem::search_files(tree.root, "file", 50);
        search_us += bench::micros_since(start);
        start = Clock::now();
        const long listed = rg_lines(tree.root, "file", 50);
        rg_us += bench::micros_since(start);
        if (!found || found->size() != 50 || listed != 50) {
            state.SkipWithError("the search or rg did not give 50 hits");
            return;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["search_us"] = search_us / n;
    state.counters["rg_head_us"] = rg_us / n;
    state.counters["ratio"] = rg_us > 0 ? search_us / rg_us : 0;
}
BENCHMARK(BM_FileSearchFirst50AgainstRipgrepHead)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peak memory the command's answer takes when every entry of the tree is a hit (the growth of
// the resident peak over the resident size before it), against the answer's own size: the answer
// is written while the walk goes, so the peak stays near the answer itself. Also what stays
// resident after it.
void BM_FileSearchAnswerPeakMemoryAgainstItsSize(benchmark::State& state) {
    SearchTree tree;
    bench::report_answer_memory(state, [&]() -> std::uint64_t {
        auto text = filesystem::write_search_json(tree.root, "", tree.entries + 1);
        return text ? text->json.size() : 0;
    });
}
BENCHMARK(BM_FileSearchAnswerPeakMemoryAgainstItsSize)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace file_search_bench
}  // namespace
