// The reconcile's comparison of the index with the work tree alone, in a 20,000-file folder with
// one file changed since the index was written: libgit2's comparison of the whole tree in parts
// (arg 0) against our look at every file's status first, with libgit2 given only what may differ
// (arg 1). The repository and its index are opened once; each round compares only. `given` is
// how many paths the look handed libgit2.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "checkpoint/snapshot.h"
#include "checkpoint/snapshot_compare.h"
#include "libgit/libgit.h"
#include "snapshot_bench_util.h"

namespace {

namespace fs = std::filesystem;
using namespace bench::snapshots;

void BM_CompareIndexToWorkdir(benchmark::State& state) {
    bench::TempFolder temp;
    const fs::path folder = temp.path() / "folder";
    const fs::path gitdir = temp.path() / "mine.git";
    for (int i = 0; i < 20'000; ++i) {
        const fs::path dir = folder / ("d" + std::to_string(i / 100));
        if (i % 100 == 0) fs::create_directories(dir);
        std::ofstream(dir / ("f" + std::to_string(i) + ".txt")) << "file " << i << "\n";
    }
    auto repo = make_gitdir(gitdir) ? open_for(gitdir, folder) : libgit::Repository{};
    // The files then older than the index the reconcile writes, as between two turns.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const checkpoint::SnapshotScope reconcile{checkpoint::SnapshotScope::Kind::reconcile, {}};
    if (!repo || !snapshot(repo.get()) || !snapshot(repo.get(), reconcile)) {
        state.SkipWithError("set-up failed");
        return;
    }
    std::ofstream(folder / "d0" / "f0.txt") << "changed\n";
    repo = open_for(gitdir, folder);
    git_index* raw = nullptr;
    if (checkpoint::read_index_stamped(&raw, repo.get()) < 0) {
        state.SkipWithError("no index");
        return;
    }
    const libgit::Index index(raw);
    checkpoint::CompareSplit split;
    split.narrow = state.range(0) != 0;
    std::size_t given = 0;
    checkpoint::on_narrowed_compare.set([&](const std::vector<std::string>& paths) { given = paths.size(); });
    for (auto _ : state) {
        auto compared = checkpoint::compare_index_to_workdir(repo.get(), index.get(), {}, split);
        if (!compared.ok() || compared->size() != 1) {
            state.SkipWithError("comparison failed");
            break;
        }
    }
    checkpoint::on_narrowed_compare.reset();
    state.counters["given"] = static_cast<double>(given);
}

}  // namespace

BENCHMARK(BM_CompareIndexToWorkdir)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();
