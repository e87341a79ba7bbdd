// The ignore-honouring folder walk of a generated 50,000-file repository against git's own walk of
// the same tree (`git ls-files -o --exclude-standard`, which reads the same ignore files) and
// against `find` (a walk that reads no ignore file at all).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_util.h"
#include "dir_walk/dir_walk.h"
#include "process/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 500 folders of 100 files in a git repository, with a `.gitignore` at the top and in every tenth
// folder, and an ignored build folder of 1,000 more files the walk must not enter.
bool make_tree(const fs::path& root) {
    fs::create_directories(root);
    auto init = process::run({.argv = {"git", "init", "-q", root.string()}});
    if (!init.ok() || !init->status.success()) return false;
    std::ofstream(root / ".gitignore") << "*.o\n/build/\n*.tmp\n!keep.tmp\ndocs/**/*.pdf\n";
    for (int d = 0; d < 500; ++d) {
        const fs::path folder = root / ("pkg" + std::to_string(d / 50)) / ("mod" + std::to_string(d));
        fs::create_directories(folder);
        if (d % 10 == 0) std::ofstream(folder / ".gitignore") << "generated-*\n!generated-keep\n";
        for (int f = 0; f < 100; ++f) {
            const std::string name = f % 10 == 0 ? "file" + std::to_string(f) + ".o" : "file" + std::to_string(f) + ".c";
            std::ofstream(folder / name) << "x";
        }
    }
    for (int f = 0; f < 1000; ++f) {
        fs::create_directories(root / "build");
        std::ofstream(root / "build" / ("out" + std::to_string(f))) << "x";
    }
    return true;
}

void BM_DirWalkAgainstGitAndFind(benchmark::State& state) {
    bench::TempFolder tmp;
    const fs::path root = tmp.path() / "tree";
    if (!make_tree(root)) {
        state.SkipWithError("could not make the tree");
        return;
    }
    const std::map<std::string, std::string> env = {{"GIT_CONFIG_NOSYSTEM", "1"},
                                                    {"GIT_CONFIG_GLOBAL", "/dev/null"}};
    // The walker reads the same (empty) global configuration as the git it is compared with.
    std::optional<std::string> saved;
    if (const char* old = std::getenv("GIT_CONFIG_GLOBAL")) saved = old;
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    struct Restore {
        std::optional<std::string>& saved;
        ~Restore() {
            if (saved)
                ::setenv("GIT_CONFIG_GLOBAL", saved->c_str(), 1);
            else
                ::unsetenv("GIT_CONFIG_GLOBAL");
        }
    } restore{saved};
    dir_walk::Options options;
    options.filter_entry = [](const dir_walk::Entry& e) { return e.name != ".git"; };

    double walk_us = 0, git_us = 0, find_us = 0;
    std::size_t files = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        files = 0;
        dir_walk::walk(root, options, [&](const dir_walk::Entry& e) {
            if (e.type == dir_walk::FileType::file) ++files;
            return dir_walk::Control::go_on;
        });
        walk_us += bench::micros_since(start);

        start = Clock::now();
        auto git = process::run({.argv = {"git", "-C", root.string(), "ls-files", "-o", "--exclude-standard"},
                                 .env_set = env},
                                std::chrono::minutes(2));
        git_us += bench::micros_since(start);

        start = Clock::now();
        auto find = process::run({.argv = {"find", root.string(), "-name", ".git", "-prune", "-o", "-print"}},
                                 std::chrono::minutes(2));
        find_us += bench::micros_since(start);
        if (!git.ok() || !git->status.success() || !find.ok() || !find->status.success()) {
            state.SkipWithError("git or find failed");
            return;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["files"] = static_cast<double>(files);
    state.counters["walk_us"] = walk_us / n;
    state.counters["git_ls_files_us"] = git_us / n;
    state.counters["find_us"] = find_us / n;
    state.counters["ratio_vs_git"] = git_us > 0 ? walk_us / git_us : 0;
    state.counters["ratio_vs_find"] = find_us > 0 ? walk_us / find_us : 0;
}
BENCHMARK(BM_DirWalkAgainstGitAndFind)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
