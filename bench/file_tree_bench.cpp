// The file tree against `find` on the same 100,000-entry tree (`find <root> -maxdepth 4 -printf
// '%y %s %T@ %p\n'`: the same entries, types, sizes and times, printed into a pipe); the memory
// the answer for that tree takes at its peak against the answer's own size; and the
// open-workspace test over 50 windows of 10 roots each (the window map's lock held throughout)
// against `realpath` of the same 500 roots in one process.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "filesystem/tree.h"
#include "html_preview/html_preview.h"
#include "lib/app_state.h"
#include "process/process.h"
#include "trace/trace.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 10 x 10 x 10 folders (1,110 in all), each of the 1,000 deepest holding 99 files: 100,110 entries
// within depth 3, plus a hidden folder the tree must not enter.
bool make_tree_of_100k(const fs::path& root) {
    for (int a = 0; a < 10; ++a) {
        for (int b = 0; b < 10; ++b) {
            for (int c = 0; c < 10; ++c) {
                const fs::path folder = root / ("dir" + std::to_string(a)) / ("Sub" + std::to_string(b)) /
                                        ("leaf" + std::to_string(c));
                fs::create_directories(folder);
                for (int f = 0; f < 99; ++f) std::ofstream(folder / ("file" + std::to_string(f) + ".txt")) << "x";
            }
        }
    }
    fs::create_directories(root / "node_modules" / "pkg");
    std::ofstream(root / "node_modules" / "pkg" / "index.js") << "x";
    return fs::exists(root / "dir9" / "Sub9" / "leaf9" / "file98.txt");
}

void BM_FileTreeAgainstFind(benchmark::State& state) {
    bench::TempFolder tmp;
    const fs::path root = tmp.path() / "tree";
    if (!make_tree_of_100k(root)) {
        state.SkipWithError("could not make the tree");
        return;
    }
    double tree_us = 0, walk_us = 0, find_us = 0;
    std::size_t entries = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        trace::Trace no_trace;
        auto listing = filesystem::read_tree(root, 3, std::nullopt, no_trace);
        if (!listing) {
            state.SkipWithError(listing.error().c_str());
            return;
        }
        walk_us += bench::micros_since(start);
        // The answer the UI gets, as the command makes it: the JSON text written while it walks.
        start = Clock::now();
        auto text = filesystem::write_tree_json(root, 3, std::nullopt, no_trace);
        tree_us += bench::micros_since(start);
        if (!text) {
            state.SkipWithError(text.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(text->json.data());
        entries = text->entries;

        start = Clock::now();
        auto find = process::run(
            {.argv = {"find", root.string(), "-maxdepth", "4", "-printf", "%y %s %T@ %p\n"}}, std::chrono::minutes(2));
        find_us += bench::micros_since(start);
        if (!find.ok() || !find->status.success()) {
            state.SkipWithError("find failed");
            return;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["tree_us"] = tree_us / n;
    state.counters["walk_us"] = walk_us / n;  // the entries, without the JSON text
    state.counters["find_us"] = find_us / n;
    state.counters["ratio"] = find_us > 0 ? tree_us / find_us : 0;
}
BENCHMARK(BM_FileTreeAgainstFind)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peak memory one answer for the 100,000-entry tree takes (the growth of the resident peak
// over the resident size before it), against the answer's own size: the answer is written while the
// tree is walked, so the peak stays near the answer itself. Also what stays resident after it.
void BM_FileTreeAnswerPeakMemoryAgainstItsSize(benchmark::State& state) {
    bench::TempFolder tmp;
    const fs::path root = tmp.path() / "tree";
    if (!make_tree_of_100k(root)) {
        state.SkipWithError("could not make the tree");
        return;
    }
    bench::report_answer_memory(state, [&]() -> std::uint64_t {
        trace::Trace no_trace;
        auto text = filesystem::write_tree_json(root, 3, std::nullopt, no_trace);
        return text ? text->json.size() : 0;
    });
}
BENCHMARK(BM_FileTreeAnswerPeakMemoryAgainstItsSize)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// 50 windows, each with its workspace folder, 4 referenced folders and 5 session worktrees: 500
// roots, every one a real folder, asked about a path none holds (every root is made canonical).
void BM_OpenWorkspaceAgainstRealpath(benchmark::State& state) {
    bench::TempFolder tmp;
    const fs::path base = fs::canonical(tmp.path());
    tolvane::AppState app;
    std::vector<std::string> roots;
    app.windows.with([&](auto& windows) {
        for (int w = 0; w < 50; ++w) {
            const fs::path folder = base / ("workspace" + std::to_string(w));
            tolvane::WindowState window;
            window.workspace_folder = folder / "home";
            roots.push_back((folder / "home").string());
            for (int r = 0; r < 4; ++r) {
                persistence::ReferencedFolder reference;
                reference.path = (folder / ("ref" + std::to_string(r))).string();
                roots.push_back(reference.path);
                window.referenced_folders.push_back(reference);
            }
            for (int s = 0; s < 5; ++s) {
                tolvane::Session session;
                session.worktree_path = (folder / "sessions" / ("session-" + std::to_string(s))).string();
                roots.push_back(session.worktree_path);
                window.sessions.push_back(session);
            }
            windows["window-" + std::to_string(w)] = std::move(window);
        }
    });
    for (const auto& r : roots) fs::create_directories(r);
    const fs::path outside = base / "elsewhere" / "file.txt";

    double check_us = 0, realpath_us = 0;
    std::vector<std::string> argv = {"realpath"};
    argv.insert(argv.end(), roots.begin(), roots.end());
    for (auto _ : state) {
        auto start = Clock::now();
        const bool inside = html_preview::is_within_open_workspace(outside, app);
        check_us += bench::micros_since(start);
        if (inside) {
            state.SkipWithError("a path outside every root was found inside");
            return;
        }
        start = Clock::now();
        auto real = process::run({.argv = argv}, std::chrono::minutes(1));
        realpath_us += bench::micros_since(start);
        if (!real.ok() || !real->status.success()) {
            state.SkipWithError("realpath failed");
            return;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["roots"] = static_cast<double>(roots.size());
    state.counters["lock_held_us"] = check_us / n;
    state.counters["realpath_us"] = realpath_us / n;
    state.counters["ratio"] = realpath_us > 0 ? check_us / realpath_us : 0;
}
BENCHMARK(BM_OpenWorkspaceAgainstRealpath)->Iterations(50)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
