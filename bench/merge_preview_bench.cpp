// The merge preview of a session and a folder that changed the same 500 text files differently
// (500 text conflicts among 1,000 files): `compute_merge_preview` (the folder's revision, the merge
// base, the trial merge, the reads of every merged blob and both sides, the classification)
// against the yardstick `git merge-tree --write-tree -z` alone on the same two revisions, started
// directly. The ratio is the preview's whole overhead over the merge: the ancestry read in the
// process, the runner, the output's reading, and the blob reads and classification. The preview
// remembers what it judged of each blob by its id, so the rounds of
// `BM_MergePreviewOf500TextConflicts` (the same merge previewed again, as the window asks after
// each change) read the merged tree and blobs once; `BM_FirstMergePreviewOf500TextConflicts`
// forgets that before each round, outside the timing. Which of the two goes
// first alternates from round to round (`bench::PairedRounds`), so neither meets what the other
// left behind more often.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>

#include "bench_util.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "process/process.h"
#include "sessions/conflicts.h"
#include "sessions/preview.h"
#include "tolvane_git/gitdir.h"
#include "tolvane_git/runner.h"

namespace {

namespace fs = std::filesystem;

constexpr int PREVIEW_FILES = 1000;      // in the base
constexpr int PREVIEW_CONFLICTS = 500;   // 0..499 changed on both sides; the session also changes 500..999

std::string preview_path(int i) { return "dir" + std::to_string(i % 50) + "/file" + std::to_string(i) + ".txt"; }

std::string preview_file(const std::string& path, const std::string& content) {
    return "M 100644 inline " + path + "\ndata " + std::to_string(content.size()) + "\n" + content + "\n";
}

// A few paragraphs, with line `changed` varying by side.
std::string preview_content(int i, const std::string& changed) {
    std::string out;
    for (int line = 0; line < 40; ++line)
        out += line == 20 ? changed + "\n" : "file " + std::to_string(i) + " line " + std::to_string(line) + "\n";
    return out;
}

std::string preview_commit(const std::string& ref, const std::string& message, const std::string& from, int when) {
    return "commit " + ref + "\ncommitter Bench <bench@example.invalid> " + std::to_string(when) + " +0000\ndata " +
           std::to_string(message.size()) + "\n" + message + "\nfrom " + from + "\n";
}

std::string base_and_sides(const std::string& initial) {
    std::string out = preview_commit("refs/heads/main", "Sync folder state", initial, 1'700'000'000);
    for (int i = 0; i < PREVIEW_FILES; ++i) out += preview_file(preview_path(i), preview_content(i, "base"));
    out += "\n";
    // The session forks from the base and changes every file.
    out += preview_commit("refs/heads/session/bench", "Changes", "refs/heads/main", 1'700'000'050);
    for (int i = 0; i < PREVIEW_FILES; ++i) out += preview_file(preview_path(i), preview_content(i, "the session's"));
    out += "\n";
    // The folder moves on and changes the first 500 the other way.
    out += preview_commit("refs/heads/main", "Sync folder state", "refs/heads/main^0", 1'700'000'100);
    for (int i = 0; i < PREVIEW_CONFLICTS; ++i) out += preview_file(preview_path(i), preview_content(i, "the folder's"));
    return out;
}

bool preview_import(const fs::path& gitdir, const std::string& stream) {
    auto run = process::run(process::Options{.argv = {"git", "--git-dir", gitdir.string(), "fast-import", "--quiet"},
                                             .stdin_mode = process::Stdio::pipe},
                            std::chrono::minutes(2), stream);
    return run.ok() && run->status.success();
}

std::string preview_main_tip(const fs::path& gitdir) {
    auto run =
        process::run(process::Options{.argv = {"git", "--git-dir", gitdir.string(), "rev-parse", "refs/heads/main"}});
    if (!run.ok() || !run->status.success()) return {};
    return run->out.substr(0, run->out.find('\n'));
}

// The repository's creation takes the application's repository-init lock.
struct MergePreviewAppState {
    MergePreviewAppState() { tolvane::managed::manage(std::make_shared<tolvane::AppState>()); }
    ~MergePreviewAppState() { tolvane::managed::clear(); }
};

// The folder's repository with `main` and the session's branch of the conflicts imported; none
// when it cannot be made.
std::optional<fs::path> preview_repository(const fs::path& folder) {
    fs::create_directories(folder);
    auto gitdir = tolvane_git::ensure_initialized(folder);
    if (!gitdir || !preview_import(*gitdir, base_and_sides(preview_main_tip(*gitdir)))) return std::nullopt;
    return *gitdir;
}

// `first_preview`: the judgements of blobs are forgotten before each preview.
void preview_against_merge_tree(benchmark::State& state, bool first_preview) {
    bench::Account account;
    MergePreviewAppState app;
    bench::TempFolder temp;
    const fs::path folder = temp.path() / "folder";
    const auto gitdir = preview_repository(folder);
    if (!gitdir) {
        state.SkipWithError("could not make the folder's repository");
        return;
    }
    const tolvane_git::ProjectGit git{*gitdir, folder};
    const process::Options yardstick{.argv = {"git", "--git-dir", gitdir->string(), "merge-tree", "--write-tree", "-z",
                                              "refs/heads/main", "session/bench"},
                                     .cwd = folder};

    std::size_t conflicts = 0, merge_bytes = 0;
    bool expected = true;
    const auto ours = [&] {
        auto preview = sessions::compute_merge_preview(git, "session/bench");
        if (preview) conflicts = preview->conflicts.size();
        expected = preview && !preview->clean;
        benchmark::DoNotOptimize(preview);
        return preview.ok();
    };
    const auto theirs = [&] {
        auto plain = process::run(yardstick, std::chrono::minutes(2));
        if (plain.ok()) merge_bytes = plain->out.size();
        return plain.ok() && plain->status.code == 1;  // merge-tree exits 1 for a conflicted merge
    };
    // A first preview in the process finds nothing judged: forgetting what the round before judged
    // is the bench's set-up, not the preview's work.
    const auto forget = [&] {
        if (first_preview) sessions::forget_blob_verdicts();
    };
    // One untimed round of each: both then read the objects from a warm page cache.
    forget();
    if (!ours() || !theirs()) {
        state.SkipWithError("the untimed round failed");
        return;
    }
    bench::PairedRounds rounds;
    for (auto _ : state) {
        forget();
        if (!rounds.round(ours, theirs) || !expected) {
            state.SkipWithError("the preview or the yardstick's merge went wrong");
            return;
        }
    }
    state.counters["conflicts"] = static_cast<double>(conflicts);  // 500
    state.counters["merge_tree_bytes"] = static_cast<double>(merge_bytes);
    rounds.report(state, "preview_us", "git_merge_tree_us");
}
void BM_MergePreviewOf500TextConflicts(benchmark::State& state) { preview_against_merge_tree(state, false); }
void BM_FirstMergePreviewOf500TextConflicts(benchmark::State& state) { preview_against_merge_tree(state, true); }
// The preview alone, without the yardstick, for profiling (`perf record` on this filter alone):
// argument 0 the same merge previewed again, 1 the first preview in the process.
void BM_MergePreviewAlone(benchmark::State& state) {
    bench::Account account;
    MergePreviewAppState app;
    bench::TempFolder temp;
    const fs::path folder = temp.path() / "folder";
    const auto gitdir = preview_repository(folder);
    if (!gitdir) {
        state.SkipWithError("could not make the folder's repository");
        return;
    }
    const tolvane_git::ProjectGit git{*gitdir, folder};
    const bool first_preview = state.range(0) == 1;
    if (!sessions::compute_merge_preview(git, "session/bench")) {
        state.SkipWithError("the untimed round failed");
        return;
    }
    for (auto _ : state) {
        if (first_preview) {
            state.PauseTiming();
            sessions::forget_blob_verdicts();
            state.ResumeTiming();
        }
        auto preview = sessions::compute_merge_preview(git, "session/bench");
        if (!preview || preview->clean) {
            state.SkipWithError("the preview went wrong");
            return;
        }
        benchmark::DoNotOptimize(preview);
    }
}
BENCHMARK(BM_MergePreviewAlone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MergePreviewOf500TextConflicts)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstMergePreviewOf500TextConflicts)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
