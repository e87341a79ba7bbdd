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

#include <git2.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "checkpoint/commit.h"
#include "checkpoint/folder_snapshot.h"
#include "checkpoint/index_refresh.h"
#include "checkpoint/repo.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "libgit/libgit.h"
#include "private_folders/private_folders.h"
#include "process/process.h"
#include "sessions/folder_write.h"
#include "sessions/integrity/run.h"
#include "sessions/merge_state.h"
#include "sessions/publish_merge.h"
#include "sessions/save.h"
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

// --- A whole Save in a large folder, step by step, beside each walk's floor -----------------------

// A folder shaped as bench/large_folder.sh makes one (leaf folders of about 40 files two to five
// levels deep, text of 100 B to 8 KiB, 1% binary files, a few executables and links, ignore rules
// with ignored files beneath), from a fixed seed.
void save_bench_large_folder(const fs::path& root, int count) {
    std::mt19937 rnd(63);
    const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rnd); };
    const std::vector<std::string> words{"alpha", "beta",  "gamma", "delta", "folder", "session", "save",
                                         "pull",  "tree",  "blob",  "index", "commit", "merge",   "status"};
    std::vector<std::string> lines;
    for (int i = 0; i < 4000; ++i) {
        std::string line;
        for (int w = pick(3, 12); w > 0; --w) line += words[std::size_t(pick(0, int(words.size()) - 1))] + " ";
        lines.push_back(line + "\n");
    }
    fs::create_directories(root);
    std::ofstream(root / ".gitignore") << "*.log\n/build/\nnode_modules/\n*.o\n";
    const int leaves = std::max(1, count / 40);
    std::vector<fs::path> dirs;
    for (int d = 0; d < leaves; ++d) {
        fs::path dir = root / ("d" + std::to_string(100 + d % 23).substr(1));
        for (int level = pick(2, 5) - 2; level > 0; --level) dir /= "s" + std::to_string(pick(0, 9));
        dir /= "leaf" + std::to_string(100000 + d).substr(1);
        fs::create_directories(dir);
        dirs.push_back(dir);
    }
    for (int i = 0; i < count - 1; ++i) {
        const fs::path stem = dirs[std::size_t(i % leaves)] / ("f" + std::to_string(10000000 + i).substr(1));
        const int kind = pick(0, 999);
        if (kind < 10) {
            std::string bytes(std::size_t(pick(4096, 65536)), '\0');
            for (char& c : bytes) c = char(rnd());
            std::ofstream(fs::path(stem).concat(".bin"), std::ios::binary) << bytes;
        } else if (kind < 12) {
            const fs::path script = fs::path(stem).concat(".sh");
            std::ofstream(script) << "#!/bin/sh\necho " << i << "\n";
            ::chmod(script.c_str(), 0755);
        } else {
            std::ofstream out(fs::path(stem).concat(".txt"));
            out << "// file " << i << "\n";
            for (int n = pick(2, 160); n > 0; --n) out << lines[std::size_t(pick(0, 3999))];
        }
    }
    for (int i = 0; i < std::max(10, count / 200); ++i) {
        fs::create_directories(root / "build" / ("obj" + std::to_string(i % 17)));
        std::ofstream(root / "build" / ("obj" + std::to_string(i % 17)) / ("o" + std::to_string(i) + ".o")) << i;
        std::ofstream(dirs[std::size_t(i % leaves)] / ("run" + std::to_string(i) + ".log")) << i;
    }
    fs::create_directories(root / "d00" / "node_modules" / "pkg");
    std::ofstream(root / "d00" / "node_modules" / "pkg" / "index.js") << "module.exports = 1\n";
    for (int k = 0; k < 5; ++k)
        fs::create_symlink(fs::path("..") / dirs[std::size_t(k)].filename(),
                           root / ("d" + std::to_string(100 + k).substr(1)) / ("link" + std::to_string(k)));
}

// The steps of a "[save-timing]" text ("folder snapshot 329ms, session edits 423ms, ...") as
// counter names and milliseconds; "pre-write check of 2 path(s)" is "pre-write check".
std::vector<std::pair<std::string, double>> save_bench_steps(const std::string& text) {
    std::vector<std::pair<std::string, double>> steps;
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        while (!part.empty() && part.front() == ' ') part.erase(0, 1);
        const std::size_t space = part.rfind(' ');
        if (space == std::string::npos) continue;
        std::string name = part.substr(0, space);
        if (const std::size_t of = name.find(" of "); of != std::string::npos) name.resize(of);
        for (char& c : name)
            if (c == ' ' || c == '-') c = '_';
        steps.emplace_back(name, std::atof(part.c_str() + space + 1));
    }
    return steps;
}

// With SAVE_BENCH_PERF=<file> set, `perf record` of this process (every thread, with call stacks)
// over each Save alone, into <file>.<round>: started before the Save and stopped after it.
class SaveBenchPerf {
public:
    explicit SaveBenchPerf(int round) {
        const char* out = ::getenv("SAVE_BENCH_PERF");
        if (!out || !*out) return;
        const std::string file = std::string(out) + "." + std::to_string(round);
        const std::string pid = std::to_string(::getpid());
        std::vector<std::string> args{"perf", "record", "-q", "-F", "1999", "--call-graph", "dwarf,32768",
                                      "-p",   pid,      "-o", file};
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&perf_, "perf", nullptr, nullptr, argv.data(), environ) != 0) perf_ = 0;
        // perf needs a moment to attach to every thread before the Save starts.
        if (perf_) std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    ~SaveBenchPerf() {
        if (!perf_) return;
        ::kill(perf_, SIGINT);
        int status = 0;
        ::waitpid(perf_, &status, 0);
    }
    SaveBenchPerf(const SaveBenchPerf&) = delete;
    SaveBenchPerf& operator=(const SaveBenchPerf&) = delete;

private:
    pid_t perf_ = 0;
};

// A folder of N files snapshotted onto `main` as the app does, and a kept session (a worktree of
// that commit, checkpointed once as the app's turns are). Each iteration: 2 files changed in the
// session and checkpointed (untimed), then the Save (`apply_save`, the session kept, its steps'
// times as its "[save-timing]" line gives them), then each whole walk the Save's steps stand on,
// alone on the unchanged folder or session with a fresh handle: the folder's snapshot onto `main`
// (the yardstick, as bench/large_folder.sh takes it), `git status` of the session (its unsaved
// edits' look), the "Saved session: " checkpoint of the folder, the session's checkpoint (the
// fold-back's), the integrity checks, and the folder's index read and written whole (the floor of
// any index refresh). Counters are medians over the iterations; `ratio` is the Save over the
// folder's snapshot (goal: at most 1.5); `floor_sum_ms` is what the walks the Save must make add
// up to.
void BM_SaveOfTwoInLargeFolder(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    SaveBenchAppState app_state;
    bench::Account account;
    bench::TempFolder tmp;
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    const fs::path folder = tmp.path() / "folder";
    save_bench_large_folder(folder, files);
    auto made = tolvane_git::ensure_initialized(folder);
    if (!made.ok()) {
        state.SkipWithError("could not make the private repository");
        return;
    }
    const fs::path gitdir = *made;
    checkpoint::CancelFlag never{false};
    const auto snapshot = [&] {
        return checkpoint::snapshot_folder_to_main(folder, gitdir, checkpoint::UNLIMITED_SNAPSHOT_BUDGET,
                                                   checkpoint::SnapshotScope{}, "Sync folder state", never,
                                                   [](std::uint64_t, std::optional<std::uint64_t>) {})
            .ok();
    };
    auto sessions_dir = private_folders::sessions_dir(folder.native());
    const fs::path worktree =
        sessions_dir.ok() ? *sessions_dir / "session-00000000-0000-4000-8000-000000000000" : fs::path();
    const std::string branch = "session/bench-abc123";
    if (!snapshot() || worktree.empty() ||
        !save_bench_git({"--git-dir", gitdir.string(), "worktree", "add", "-q", "-b", branch, worktree.string(),
                         "main"}) ||
        !checkpoint::create_checkpoint(worktree.string(), gitdir, {}, "Changes").ok()) {
        state.SkipWithError("could not make the folder and its session");
        return;
    }
    // The 2 files the session changes: the first two text files of d00, as the script takes them.
    std::vector<std::string> changed;
    for (const auto& entry : fs::recursive_directory_iterator(worktree / "d00"))
        if (entry.is_regular_file() && entry.path().extension() == ".txt")
            changed.push_back(fs::relative(entry.path(), worktree).generic_string());
    std::sort(changed.begin(), changed.end());
    changed.resize(2);
    const sessions::integrity::SessionTarget target{gitdir, folder.string(), branch, worktree.string(), "Session one"};

    std::string steps_text;
    sessions::on_save_steps.set([&](const std::string& text) { steps_text = text; });
    std::map<std::string, std::vector<double>> samples;
    const auto timed = [&](const std::string& name, auto work) {
        const auto start = Clock::now();
        const bool ok = work();
        samples[name].push_back(bench::micros_since(start) / 1000);
        return ok;
    };
    int round = 0;
    for (auto _ : state) {
        ++round;
        for (const std::string& path : changed) std::ofstream(worktree / path, std::ios::app) << "round " << round << "\n";
        if (!checkpoint::create_checkpoint(worktree.string(), gitdir, changed, "Two changes").ok()) {
            state.SkipWithError("the session's checkpoint failed");
            break;
        }
        steps_text.clear();
        bool saved = false;
        {
            const SaveBenchPerf perf(round);
            const auto start = Clock::now();
            auto outcome = sessions::apply_save(target, false, false);
            samples["save_ms"].push_back(bench::micros_since(start) / 1000);
            saved = outcome.ok() && std::holds_alternative<sessions::save_outcome::Saved>(*outcome) &&
                    std::get<sessions::save_outcome::Saved>(*outcome).published.has_value();
        }
        for (const std::string& path : changed)
            saved = saved && bench::read_file(folder / path) == bench::read_file(worktree / path);
        if (!saved) {
            state.SkipWithError("the Save did not publish the session's two files");
            break;
        }
        for (const auto& [name, ms] : save_bench_steps(steps_text)) samples["step_" + name + "_ms"].push_back(ms);
        const bool floors =
            timed("snapshot_ms", snapshot) &&
            timed("floor_session_status_ms",
                  [&] {
                      return save_bench_git({"-C", worktree.string(), "status", "--porcelain=v1", "-z",
                                             "--untracked-files=all"})
                          .has_value();
                  }) &&
            timed("floor_folder_checkpoint_ms",
                  [&] { return checkpoint::create_checkpoint(folder.string(), gitdir, {}, "Saved session: x").ok(); }) &&
            timed("floor_session_checkpoint_ms",
                  [&] { return checkpoint::create_checkpoint(worktree.string(), gitdir, {}, "Changes").ok(); }) &&
            timed("floor_integrity_ms",
                  [&] {
                      (void)sessions::integrity::verify_session_integrity(target, std::nullopt, false, true);
                      return true;
                  }) &&
            timed("floor_index_read_write_ms", [&] {
                auto repo = checkpoint::open_repo(gitdir, folder.native());
                git_index* index = nullptr;
                if (!repo.ok() || git_repository_index(&index, repo->get()) != 0) return false;
                const bool written = git_index_write(index) == 0;
                git_index_free(index);
                return written;
            });
        if (!floors) {
            state.SkipWithError("a floor's walk failed");
            break;
        }
    }
    sessions::on_save_steps.reset();
    for (const auto& [name, values] : samples) state.counters[name] = bench::PairedRounds::median(values);
    const auto median_of = [&](const char* name) { return bench::PairedRounds::median(samples[name]); };
    state.counters["files"] = files;
    state.counters["ratio"] = median_of("snapshot_ms") > 0 ? median_of("save_ms") / median_of("snapshot_ms") : 0;
    state.counters["floor_sum_ms"] = median_of("snapshot_ms") + median_of("floor_session_status_ms") +
                                     median_of("floor_folder_checkpoint_ms") +
                                     median_of("floor_session_checkpoint_ms");
}
BENCHMARK(BM_SaveOfTwoInLargeFolder)
    ->Arg(20000)
    ->Arg(100000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
