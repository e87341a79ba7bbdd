// The folder watcher's filter cost: 100,000 relative paths asked of a 200-line `.gitignore`
// through `gitignore::Rules::nearest_match`, against the yardstick `git check-ignore --no-index
// --stdin` reading the same paths in a repository holding the same file, in the same run. The
// ratio is of throughput (paths per second, ours over git's). git's answers differ on purpose
// below an ignored folder (the nearest match lets a "!" re-include there), so the two ignored
// counts are reported, not compared.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "gitignore/gitignore.h"
#include "process/process.h"

namespace {

namespace fs = std::filesystem;
using GitignoreClock = std::chrono::steady_clock;

constexpr int IGNORE_PATHS = 100'000;

// 200 lines in the shapes real ignore files hold: comments and blank lines, extensions, anchored
// and folder-only patterns, "**", classes and "?", and negations.
std::string two_hundred_lines() {
    std::string text;
    int lines = 0;
    const auto add = [&](const std::string& line) {
        text += line + "\n";
        ++lines;
    };
    for (int i = 0; lines < 200; ++i) {
        const std::string n = std::to_string(i);
        add("# section " + n);
        add("*.tmp" + n);
        add("/build" + n + "/");
        add("cache" + n + "/");
        add("logs/**/trace" + n + ".log");
        add("[Tt]emp" + n + "*");
        add("out?" + n + ".bin");
        add("!keep" + n + ".tmp" + n);
        add("docs/generated" + n + "/*.html");
        add("");
    }
    return text;
}

// A small fixed generator, so every run asks the same paths.
struct GitignoreLcg {
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    std::uint32_t next(std::uint32_t bound) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(state >> 33) % bound;
    }
};

// Paths one to six parts deep, with names that now and then meet a pattern.
std::vector<std::string> relative_paths() {
    static const char* const folders[] = {"src", "build3", "cache7", "logs", "docs", "generated2", "lib",
                                          "node", "temp1", "Temp4x", "a", "deep"};
    static const char* const names[] = {"main.c", "x.tmp3", "keep5.tmp5", "trace9.log", "index.html", "out1.bin",
                                        "outA12.bin", "readme.md", "temp2data", "notes.txt"};
    GitignoreLcg lcg;
    std::vector<std::string> paths;
    paths.reserve(IGNORE_PATHS);
    for (int i = 0; i < IGNORE_PATHS; ++i) {
        std::string path;
        const std::uint32_t depth = lcg.next(6);
        for (std::uint32_t d = 0; d < depth; ++d) path += std::string(folders[lcg.next(12)]) + "/";
        path += names[lcg.next(10)];
        paths.push_back(std::move(path));
    }
    return paths;
}

void BM_GitignoreNearestMatchAgainstCheckIgnore(benchmark::State& state) {
    bench::TempFolder temp;
    const fs::path root = temp.path() / "repo";
    fs::create_directories(root);
    const std::string rules_text = two_hundred_lines();
    std::ofstream(root / ".gitignore") << rules_text;
    auto init = process::run({.argv = {"git", "init", "-q", root.string()}});
    if (!init.ok() || !init->status.success()) {
        state.SkipWithError("could not make the repository");
        return;
    }
    const gitignore::Rules rules = gitignore::Rules::parse(root, rules_text);
    const std::vector<std::string> paths = relative_paths();
    std::string input;
    for (const std::string& p : paths) input += p + "\n";
    const process::Options check_ignore{.argv = {"git", "check-ignore", "--no-index", "--stdin"},
                                        .env_set = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}},
                                        .cwd = root,
                                        .stdin_mode = process::Stdio::pipe};

    double ours_us = 0, git_us = 0;
    std::size_t ours_ignored = 0, git_ignored = 0;
    for (auto _ : state) {
        auto start = GitignoreClock::now();
        ours_ignored = 0;
        for (const std::string& p : paths)
            if (rules.nearest_match(p, false) == gitignore::Match::ignore) ++ours_ignored;
        ours_us += bench::micros_since(start);

        start = GitignoreClock::now();
        auto git = process::run(check_ignore, std::chrono::minutes(2), input);
        git_us += bench::micros_since(start);
        // check-ignore exits 1 when it ignores nothing.
        if (!git.ok() || (git->status.code != 0 && git->status.code != 1)) {
            state.SkipWithError("git check-ignore failed");
            return;
        }
        git_ignored = 0;
        for (char c : git->out)
            if (c == '\n') ++git_ignored;
    }
    const double n = static_cast<double>(state.iterations());
    const double count = static_cast<double>(paths.size());
    const double ours_per_s = ours_us > 0 ? count * n / (ours_us / 1e6) : 0;
    const double git_per_s = git_us > 0 ? count * n / (git_us / 1e6) : 0;
    state.counters["paths"] = count;
    state.counters["ours_us"] = ours_us / n;
    state.counters["git_check_ignore_us"] = git_us / n;
    state.counters["ours_paths_per_s"] = ours_per_s;
    state.counters["git_paths_per_s"] = git_per_s;
    state.counters["throughput_ratio"] = git_per_s > 0 ? ours_per_s / git_per_s : 0;
    state.counters["ours_ignored"] = static_cast<double>(ours_ignored);
    state.counters["git_ignored"] = static_cast<double>(git_ignored);
}
BENCHMARK(BM_GitignoreNearestMatchAgainstCheckIgnore)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
