// A Save's merge and folder write against the git program doing the same on a copy of the same
// repository and folder, in the same run, and the Save's pre-write check against
// `git hash-object --stdin-paths` on the same files.
//
// Ours: the publish merge (`merge-tree --write-tree` through the runner, read by
// `compute_publish_merge`), `commit-tree`, the paths between `base` and the merge commit, the
// pre-write check, the publishing ref, the folder write (each file written whole beside its place
// from the object store, flushed, and renamed over it), the
// compare-and-swap of `main`, the publishing ref's removal and the folder's index made the merge's
// tree (`checkpoint::refresh_index_to`, timed apart as `index_us`). Git's: `merge-tree
// --write-tree`, `commit-tree`, `diff --name-only -z` for the paths, `checkout <merge> --
// :(literal)<path>…` in batches of 256 (which updates the index too) and `update-ref`. The folder
// snapshot that opens a Save is measured by snapshot_bench, not here. Both folders are put back to
// `base` between iterations, untimed. Counters are means per iteration; `ratio` is ours, the index
// included, over git's, and `ratio_without_index` leaves our index step out (as this benchmark
// measured before the Save's index refresh kept every file's status).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "checkpoint/folder_snapshot.h"
#include "checkpoint/index_refresh.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "process/process.h"
#include "sessions/folder_write.h"
#include "sessions/merge_state.h"
#include "sessions/publish_merge.h"
#include "tolvane_git/gitdir.h"
#include "tolvane_git/runner.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int SAVE_BENCH_UNTOUCHED_FILES = 1000;
constexpr std::size_t SAVE_BENCH_BATCH = 256;

const std::map<std::string, std::string>& save_bench_git_env() {
    static const std::map<std::string, std::string> env{{"GIT_CONFIG_NOSYSTEM", "1"},
                                                        {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                                        {"GIT_AUTHOR_NAME", "Bench"},
                                                        {"GIT_AUTHOR_EMAIL", "bench@example.invalid"},
                                                        {"GIT_COMMITTER_NAME", "Bench"},
                                                        {"GIT_COMMITTER_EMAIL", "bench@example.invalid"},
                                                        // No automatic upkeep: a `gc --auto` the session's
                                                        // commit of 10,000 files detached repacked the
                                                        // repository while the scene copied it.
                                                        {"GIT_CONFIG_COUNT", "1"},
                                                        {"GIT_CONFIG_KEY_0", "gc.auto"},
                                                        {"GIT_CONFIG_VALUE_0", "0"}};
    return env;
}

// The plain git program; its trimmed standard output, or none when it failed.
std::optional<std::string> save_bench_git(const std::vector<std::string>& args, std::string_view input = {}) {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = process::run({.argv = argv, .env_set = save_bench_git_env(),
                             .stdin_mode = input.empty() ? process::Stdio::null : process::Stdio::pipe},
                            std::chrono::minutes(10), input);
    if (!out.ok() || !out->status.success()) return std::nullopt;
    std::string text = out->out;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// `count` small files, 100 to a folder, named so the session can change the first ones.
void save_bench_files(const fs::path& folder, int count, const std::string& content) {
    for (int i = 0; i < count; ++i) {
        const fs::path dir = folder / ("d" + std::to_string(i / 100));
        if (i % 100 == 0) fs::create_directories(dir);
        std::ofstream(dir / ("f" + std::to_string(i) + ".txt")) << content << i << "\n";
    }
}

// A folder snapshotted onto `main` of its private repository, a session that changed `changed` of
// its files and committed, and a copy of the folder and the repository for git's run.
struct SaveBenchAppState {
    SaveBenchAppState() { tolvane::managed::manage(std::make_shared<tolvane::AppState>()); }
    ~SaveBenchAppState() { tolvane::managed::clear(); }
};

struct SaveBenchScene {
    SaveBenchAppState app_state;
    bench::Account account;
    bench::TempFolder tmp;
    fs::path folder, gitdir, copy_folder, copy_gitdir;
    std::string base, session_head;

    bool build(int changed) {
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
        folder = tmp.path() / "folder";
        fs::create_directories(folder);
        save_bench_files(folder, changed + SAVE_BENCH_UNTOUCHED_FILES, "file ");
        auto made = tolvane_git::ensure_initialized(folder);
        if (!made.ok()) return false;
        gitdir = *made;
        checkpoint::CancelFlag never{false};
        auto snapped = checkpoint::snapshot_folder_to_main(folder, gitdir, checkpoint::UNLIMITED_SNAPSHOT_BUDGET,
                                                           checkpoint::SnapshotScope{}, "Sync folder state", never,
                                                           [](std::uint64_t, std::optional<std::uint64_t>) {});
        if (!snapped.ok()) return false;
        const fs::path session = tmp.path() / "session";
        auto tip = save_bench_git({"--git-dir", gitdir.string(), "rev-parse", "refs/heads/main"});
        if (!tip || !save_bench_git({"--git-dir", gitdir.string(), "worktree", "add", "-q", "-b", "session/bench",
                                     session.string(), "main"}))
            return false;
        base = *tip;
        save_bench_files(session, changed, "changed by the session ");
        if (!save_bench_git({"-C", session.string(), "add", "-A"}) ||
            !save_bench_git({"-C", session.string(), "commit", "-q", "-m", "agent work"}))
            return false;
        auto head = save_bench_git({"-C", session.string(), "rev-parse", "HEAD"});
        if (!head) return false;
        session_head = *head;
        copy_folder = tmp.path() / "copy-folder";
        copy_gitdir = tmp.path() / "copy-git";
        return save_bench_git({"--git-dir", gitdir.string(), "update-ref", "refs/heads/main", base}) &&
               process::run({.argv = {"cp", "-a", folder.string(), copy_folder.string()}}).ok() &&
               process::run({.argv = {"cp", "-a", gitdir.string(), copy_gitdir.string()}}).ok();
    }

    // The folder and `main` back at `base` (untimed).
    static bool reset(const fs::path& repo, const fs::path& work, const std::string& base) {
        return save_bench_git({"--git-dir", repo.string(), "update-ref", "refs/heads/main", base}) &&
               save_bench_git({"--git-dir", repo.string(), "--work-tree", work.string(), "checkout", base, "--", "."})
                   .has_value();
    }
};

// Ours: the Save's steps from the merge to the moved `main`, then the folder's index (its time in
// `index_us`).
bool save_bench_ours(const SaveBenchScene& s, double& index_us) {
    const tolvane_git::ProjectGit git{s.gitdir, s.folder};
    auto merge = sessions::compute_publish_merge(git, "HEAD", s.session_head);
    if (!merge.ok() || !merge->clean) return false;
    auto commit = git.run_in_gitdir({"commit-tree", merge->tree, "-p", s.base, "-p", s.session_head, "-m",
                                     "Merge session: bench"});
    if (!commit.ok()) return false;
    auto delta = sessions::tree_delta_entries(git, s.base, *commit);
    if (!delta.ok()) return false;
    auto seen = sessions::check_folder_before_write(git, s.tmp.path() / "session", "bench", s.base, *commit, *delta);
    if (!seen.ok()) return false;
    if (!git.run({"update-ref", "refs/tolvane/publishing", *commit}).ok()) return false;
    const sessions::FolderWriteOutcome written = sessions::apply_tree_delta_to_home(git, *commit, *delta, *seen);
    const bool moved = written.complete() && git.run({"update-ref", "refs/heads/main", *commit, s.base}).ok();
    (void)git.run({"update-ref", "-d", "refs/tolvane/publishing"});
    if (!moved) return false;
    const auto start = Clock::now();
    const bool indexed = checkpoint::refresh_index_to(s.gitdir, s.folder, *commit, written.written).ok();
    index_us += bench::micros_since(start);
    return indexed;
}

// Git's: the same merge and write with the git program on the copy.
bool save_bench_theirs(const SaveBenchScene& s) {
    const std::vector<std::string> repo{"--git-dir", s.copy_gitdir.string(), "--work-tree", s.copy_folder.string()};
    const auto with = [&](std::vector<std::string> args) {
        args.insert(args.begin(), repo.begin(), repo.end());
        return args;
    };
    auto tree = save_bench_git(with({"merge-tree", "--write-tree", s.base, s.session_head}));
    if (!tree) return false;
    auto commit = save_bench_git(
        with({"commit-tree", tree->substr(0, tree->find('\n')), "-p", s.base, "-p", s.session_head, "-m", "merge"}));
    if (!commit) return false;
    auto listed = save_bench_git(with({"diff", "--name-only", "-z", s.base, *commit}));
    if (!listed) return false;
    std::vector<std::string> paths;
    for (std::size_t at = 0; at < listed->size();) {
        const std::size_t end = listed->find('\0', at);
        paths.push_back(listed->substr(at, end - at));
        at = end == std::string::npos ? listed->size() : end + 1;
    }
    for (std::size_t begin = 0; begin < paths.size(); begin += SAVE_BENCH_BATCH) {
        std::vector<std::string> args = with({"checkout", *commit, "--"});
        for (std::size_t i = begin; i < std::min(paths.size(), begin + SAVE_BENCH_BATCH); ++i)
            args.push_back(":(literal)" + paths[i]);
        if (!save_bench_git(args)) return false;
    }
    return save_bench_git(with({"update-ref", "refs/heads/main", *commit, s.base})).has_value();
}

void BM_SaveWriteAgainstGit(benchmark::State& state) {
    SaveBenchScene scene;
    if (!scene.build(static_cast<int>(state.range(0)))) {
        state.SkipWithError("could not build the repository");
        return;
    }
    double ours_us = 0, index_us = 0, git_us = 0;
    for (auto _ : state) {
        if (!SaveBenchScene::reset(scene.gitdir, scene.folder, scene.base) ||
            !SaveBenchScene::reset(scene.copy_gitdir, scene.copy_folder, scene.base)) {
            state.SkipWithError("could not put the folders back");
            return;
        }
        auto start = Clock::now();
        const bool ours = save_bench_ours(scene, index_us);
        ours_us += bench::micros_since(start);
        start = Clock::now();
        const bool theirs = save_bench_theirs(scene);
        git_us += bench::micros_since(start);
        if (!ours || !theirs) {
            state.SkipWithError(ours ? "git's run failed" : "our Save's write failed");
            return;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["changed_files"] = static_cast<double>(state.range(0));
    state.counters["ours_us"] = ours_us / n;
    state.counters["index_us"] = index_us / n;
    state.counters["git_us"] = git_us / n;
    state.counters["ratio"] = git_us > 0 ? ours_us / git_us : 0;
    state.counters["ratio_without_index"] = git_us > 0 ? (ours_us - index_us) / git_us : 0;
}
BENCHMARK(BM_SaveWriteAgainstGit)
    ->Arg(1)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The pre-write check of 10,000 changed paths (the folder as `base` left it) against git hashing
// the same 10,000 files. The delta is the Save's, made before the check with the two commits'
// entries at its paths.
void BM_PrewriteCheckAgainstHashObject(benchmark::State& state) {
    constexpr int PATHS = 10000;
    SaveBenchScene scene;
    if (!scene.build(PATHS)) {
        state.SkipWithError("could not build the repository");
        return;
    }
    const tolvane_git::ProjectGit git{scene.gitdir, scene.folder};
    auto merge = sessions::compute_publish_merge(git, "HEAD", scene.session_head);
    auto commit = merge.ok() ? git.run_in_gitdir({"commit-tree", merge->tree, "-p", scene.base, "-p",
                                                  scene.session_head, "-m", "Merge session: bench"})
                             : tolvane::Result<std::string>(tolvane::fail("no merge"));
    auto delta = commit.ok() ? sessions::tree_delta_entries(git, scene.base, *commit)
                             : tolvane::Result<sessions::TreeDelta>(tolvane::fail("no commit"));
    if (!delta.ok() || delta->changed.size() != PATHS) {
        state.SkipWithError("could not build the merge");
        return;
    }
    std::string stdin_paths;
    for (const std::string& path : delta->changed) stdin_paths += (scene.folder / path).string() + "\n";

    const auto ours = [&] {
        return sessions::check_folder_before_write(git, scene.tmp.path() / "session", "bench", scene.base, *commit,
                                                   *delta)
            .ok();
    };
    const auto yardstick = [&] { return save_bench_git({"hash-object", "--stdin-paths"}, stdin_paths).has_value(); };
    // One untimed round of each: both then read the files from a warm page cache.
    if (!ours() || !yardstick()) {
        state.SkipWithError("the untimed round failed");
        return;
    }
    bench::PairedRounds rounds;
    for (auto _ : state) {
        if (!rounds.round(ours, yardstick)) {
            state.SkipWithError("the check refused the folder, or git hash-object failed");
            return;
        }
    }
    state.counters["paths"] = PATHS;
    rounds.report(state, "check_us", "hash_object_us");
}
BENCHMARK(BM_PrewriteCheckAgainstHashObject)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
