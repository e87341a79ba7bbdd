// Snapshots of a folder shaped like a clone of a real C project, against the git program on the
// same folder in the same run: about 5,000 files in 300 folders, its own `.git`, `.gitignore`
// files at the top and in some folders (build output, generated files, a re-included one), some
// ignored files and folders, links to files and folders, and a `subprojects/.gitignore` holding
// the folders-only pattern "/*/" beside two links that git keeps. The reconcile of an unchanged
// folder runs against `git status --porcelain`, the reconcile of 1 or 10 changed files against
// `git add -A` on a repository holding the same index, and a cold snapshot into a new repository
// against `git add -A && git write-tree`; beside the 10-changed row, its floor
// (`BM_ProjectReconcileFloor`: the steps no reconcile leaves out, timed alone against the same
// `git add -A`; what the floor leaves out of this folder is said at `FloorRound`). Which of ours and git's goes first alternates from
// round to round; the counters are the medians of each (a loaded machine's outliers stay out), and
// `ratio` is the median of the rounds' ours over git's (`bench::PairedRounds`).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "checkpoint/snapshot.h"
#include "libgit/libgit.h"
#include "snapshot_bench_util.h"

namespace {
namespace snapshot_project_bench {

namespace fs = std::filesystem;
using namespace bench::snapshots;

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// A source file of about 2 KB whose text depends on its name and the round.
std::string source_text(const std::string& name, std::int64_t round) {
    std::string out = "/* " + name + " round " + std::to_string(round) + " */\n#include \"cache.h\"\n\n";
    for (int line = 0; out.size() < 2000; ++line)
        out += "static int " + name.substr(0, name.find('.')) + "_" + std::to_string(line) + "(int x) { return x * " +
               std::to_string(line) + "; }\n";
    return out;
}

// The folders: 12 at the top, 6 in each, 3 in each of those (300 in all); about 16 sources in
// each. Every tenth folder holds an ignored object file, every thirtieth an ignored `.deps/`.
struct Project {
    std::vector<fs::path> sources;  // the tracked files, relative
};

Project make_project(const fs::path& root) {
    Project project;
    std::vector<fs::path> folders;
    for (int a = 0; a < 12; ++a) {
        const fs::path top = "m" + std::to_string(a);
        folders.push_back(top);
        for (int b = 0; b < 6; ++b) {
            const fs::path mid = top / ("s" + std::to_string(b));
            folders.push_back(mid);
            for (int c = 0; c < 3; ++c) folders.push_back(mid / ("t" + std::to_string(c)));
        }
    }
    for (std::size_t j = 0; j < folders.size(); ++j) {
        const int files = 8 + static_cast<int>((j * 7) % 17);
        for (int f = 0; f < files; ++f) {
            const std::string name = "f" + std::to_string(j) + "_" + std::to_string(f) + (f % 4 == 0 ? ".h" : ".c");
            project.sources.push_back(folders[j] / name);
            write(root / folders[j] / name, source_text(name, 0));
        }
        if (j % 10 == 0) write(root / folders[j] / ("f" + std::to_string(j) + "_0.o"), "object\n");
        if (j % 30 == 0) write(root / folders[j] / ".deps" / "f.Po", "# dummy\n");
    }
    for (int f = 0; f < 40; ++f) {
        const std::string name = "top" + std::to_string(f) + ".c";
        project.sources.push_back(name);
        write(root / name, source_text(name, 0));
    }
    write(root / ".gitignore", "*.o\n*.a\n/build/\n.deps/\n*.tmp\n");
    write(root / "m3" / ".gitignore", "generated-*\n!generated-keep.c\n");
    write(root / "m3" / "generated-table.c", "int table;\n");
    write(root / "m3" / "generated-keep.c", "int keep;\n");
    write(root / "m7" / "s2" / ".gitignore", "/cache/\n*.log\n");
    write(root / "m7" / "s2" / "cache" / "entry", "cached\n");
    write(root / "m7" / "s2" / "run.log", "log\n");
    for (int f = 0; f < 60; ++f) write(root / "build" / ("b" + std::to_string(f % 6)) / ("out" + std::to_string(f)), "built\n");
    // The folders-only pattern: git keeps the links and leaves out the real folder.
    write(root / "subprojects" / ".gitignore", "/*/\n");
    write(root / "subprojects" / "vendored" / "lib.c", "int lib;\n");
    fs::create_directory_symlink("../m0", root / "subprojects" / "tool-a");
    fs::create_directory_symlink("../m1/s0", root / "subprojects" / "tool-b");
    fs::create_symlink("top0.c", root / "main-link.c");
    fs::create_symlink("../f1_0.h", root / "m1" / "s0" / "header-link.h");
    return project;
}

// The `i`th of the files a round rewrites.
const fs::path& touched(const Project& project, int i) {
    return project.sources[static_cast<std::size_t>(i) * 37 % project.sources.size()];
}

void touch(const fs::path& root, const Project& project, int count, std::int64_t round) {
    for (int i = 0; i < count; ++i) {
        const fs::path& file = touched(project, i);
        write(root / file, source_text(file.filename().string(), round));
    }
}

// The project (a clone: `git init` in it), our repository snapshotted once and git's holding the
// same content in its index.
struct Setup {
    bench::TempFolder temp;
    fs::path folder = temp.path() / "project";
    fs::path mine = temp.path() / "mine.git";
    fs::path theirs = temp.path() / "theirs.git";
    Project project;
    libgit::Repository repo;

    bool make(bool first_snapshots) {
        project = make_project(folder);
        if (!git({"init", "-q", folder.string()}) || !make_gitdir(mine) || !make_gitdir(theirs)) return false;
        if (!first_snapshots) return true;
        repo = open_for(mine, folder);
        return repo && snapshot(repo.get(), {checkpoint::SnapshotScope::Kind::cold, {}}) &&
               git(with_repo(theirs, folder, {"add", "-A"}));
    }
};

// Our reconcile against git's `yardstick` on the same folder, `changed` files rewritten before
// each round.
void reconcile_rounds(benchmark::State& state, int changed, const std::vector<std::string>& yardstick) {
    Setup setup;
    if (!setup.make(true)) {
        state.SkipWithError("set-up failed");
        return;
    }
    // Our repository opened afresh for each round, as the app opens it for each operation; one
    // untimed round first, so each index was last written by its own side.
    const auto ours = [&] {
        auto repo = open_for(setup.mine, setup.folder);
        return repo && snapshot(repo.get(), {checkpoint::SnapshotScope::Kind::reconcile, {}});
    };
    const auto theirs = [&] { return git(with_repo(setup.theirs, setup.folder, yardstick)); };
    std::int64_t round = 0;
    touch(setup.folder, setup.project, changed, ++round);
    if (!ours() || !theirs()) {
        state.SkipWithError("the untimed round failed");
        return;
    }
    bench::PairedRounds rounds;
    for (auto _ : state) {
        touch(setup.folder, setup.project, changed, ++round);
        if (!rounds.round(ours, theirs)) {
            state.SkipWithError("reconcile failed");
            return;
        }
    }
    rounds.report(state, "ours_us", "git_us");
}

// Nothing changed since the last snapshot.
void BM_ProjectReconcileUnchanged(benchmark::State& state) { reconcile_rounds(state, 0, {"status", "--porcelain"}); }

// k files rewritten before each round.
void BM_ProjectReconcile(benchmark::State& state) {
    reconcile_rounds(state, static_cast<int>(state.range(0)), {"add", "-A"});
}

// The reconcile's floor (`FloorRound`) with k files rewritten before each round, on the folder and
// the two repositories of `BM_ProjectReconcile` (our repository's index written by the app's cold
// snapshot), the two sides taking turns to go first. The ignore rules, the ignored folders and the
// links' targets are the floor's to leave out, so the floor stays under what the reconcile must do.
void BM_ProjectReconcileFloor(benchmark::State& state) {
    Setup setup;
    if (!setup.make(true)) {
        state.SkipWithError("set-up failed");
        return;
    }
    const int changed = static_cast<int>(state.range(0));
    std::vector<std::string> paths;
    for (int i = 0; i < changed; ++i) paths.push_back(touched(setup.project, i).generic_string());
    floor_rounds(state, setup.mine, setup.theirs, setup.folder, paths,
                 [&](std::int64_t round) { touch(setup.folder, setup.project, changed, round); });
}

// Ours alone, `changed` files rewritten before each round: a driver for the profiler, which sees no
// git process in it.
void BM_ProjectReconcileOursAlone(benchmark::State& state) {
    Setup setup;
    if (!setup.make(true)) {
        state.SkipWithError("set-up failed");
        return;
    }
    const int changed = static_cast<int>(state.range(0));
    std::int64_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        touch(setup.folder, setup.project, changed, ++round);
        state.ResumeTiming();
        auto repo = open_for(setup.mine, setup.folder);
        if (!repo || !snapshot(repo.get(), {checkpoint::SnapshotScope::Kind::reconcile, {}})) {
            state.SkipWithError("reconcile failed");
            return;
        }
    }
}

// A whole walk into a new repository each round.
void BM_ProjectColdSnapshot(benchmark::State& state) {
    Setup setup;
    if (!setup.make(false)) {
        state.SkipWithError("set-up failed");
        return;
    }
    bench::PairedRounds rounds;
    int round = 0;
    for (auto _ : state) {
        const fs::path mine = setup.temp.path() / ("mine-" + std::to_string(round) + ".git");
        const fs::path theirs = setup.temp.path() / ("theirs-" + std::to_string(round) + ".git");
        ++round;
        fs::copy(setup.mine, mine, fs::copy_options::recursive);
        fs::copy(setup.theirs, theirs, fs::copy_options::recursive);
        auto repo = open_for(mine, setup.folder);
        const bool ok = rounds.round([&] { return repo && snapshot(repo.get(), {checkpoint::SnapshotScope::Kind::cold, {}}); },
                                     [&] {
                                         return git(with_repo(theirs, setup.folder, {"add", "-A"})) &&
                                                git(with_repo(theirs, setup.folder, {"write-tree"}));
                                     });
        if (!ok) {
            state.SkipWithError("cold snapshot failed");
            return;
        }
        repo.reset();
        fs::remove_all(mine);
        fs::remove_all(theirs);
    }
    rounds.report(state, "ours_us", "git_us");
}

}  // namespace snapshot_project_bench
}  // namespace

BENCHMARK(snapshot_project_bench::BM_ProjectReconcileUnchanged)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(snapshot_project_bench::BM_ProjectReconcile)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(snapshot_project_bench::BM_ProjectReconcileFloor)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(snapshot_project_bench::BM_ProjectReconcileOursAlone)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(snapshot_project_bench::BM_ProjectColdSnapshot)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();
