// What adopting an earlier project's folders costs (the repository, two session worktrees copied
// and relinked, the record updated) against `cp -a` of the same three folders, measured in the same
// run and alternated, so the ratio compares copies made under the same disk and cache conditions.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "accounts/accounts.h"
#include "process/process.h"
#include "private_folders/project_hash.h"
#include "workspaces/legacy_folders.h"
#include "private_folders/private_folders.h"
#include "workspaces/record.h"

namespace {
namespace legacy_folders_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Builds an earlier project's folders on disk and a workspace record listing its two sessions,
// then in each round times the adoption and three `cp -a` runs over the same sources. The hash of
// the project path names its folders in the earlier layout, so tree, record and copy commands must
// use the same key. The record is written before the loop. After each round the copies are deleted
// and the sources are left for the next one.
void put(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// A repository folder of 10,000 files (loose objects under 256 fan-out folders, as git keeps them)
// and two linked worktrees of 500 files each, with the links git writes.
void make_project(const fs::path& legacy, const std::string& key) {
    const fs::path repo = legacy / "git" / key;
    put(repo / "HEAD", "ref: refs/heads/main\n");
    put(repo / "config", "[core]\n\tbare = true\n");
    std::string object(2048, 'x');
    for (int i = 0; i < 10000; ++i) {
        // Two hex digits and the terminating zero: file 300 gives 300 % 256 = 44, so it goes into
        // folder "2c".
        char fan[3];
        std::snprintf(fan, sizeof fan, "%02x", i % 256);
        // Takes the low eight bits of the number, so there are 256 different contents, and files
        // in the same fan-out folder are equal.
        object[0] = static_cast<char>(i);
        put(repo / "objects" / fan / ("object" + std::to_string(i)), object);
    }
    for (const char* session : {"session-a", "session-b"}) {
        const fs::path worktree = legacy / "worktrees" / key / session;
        put(repo / "worktrees" / session / "HEAD", "ref: refs/heads/main\n");
        // Relative to `worktrees/<session>` inside the repository, so it leads back to the
        // repository folder.
        put(repo / "worktrees" / session / "commondir", "../..\n");
        // This file and the worktree's `.git` point at each other by absolute path. Copies in a
        // new place would still name the old folders, which is why adoption has to relink them.
        put(repo / "worktrees" / session / "gitdir", (worktree / ".git").string() + "\n");
        put(worktree / ".git", "gitdir: " + (repo / "worktrees" / session).string() + "\n");
        // Ten folders of 50 files each, with the same 2 KiB content throughout.
        for (int i = 0; i < 500; ++i) put(worktree / ("src" + std::to_string(i % 10)) / ("f" + std::to_string(i)), object);
    }
}

void BM_AdoptProjectDirsVsCpA(benchmark::State& state) {
    bench::Account account;
    bench::TempFolder folder;
    const fs::path legacy = folder.path() / "legacy";
    const std::string project = (folder.path() / "project").string();
    const std::string key = private_folders::project_hash_str(project);
    make_project(legacy, key);
    const fs::path root = accounts::data_dir().value() / "workspaces";
    // The ids and paths must match the worktrees that `make_project` created.
    if (!workspaces::update_in(root, project, [&](workspaces::WorkspaceFile& file) {
            for (const char* session : {"session-a", "session-b"}) {
                project_records::PersistedSession saved;
                saved.id = session;
                saved.worktree_path = (legacy / "worktrees" / key / session).string();
                file.state.sessions.push_back(saved);
            }
        })) {
        state.SkipWithError("no record");
        return;
    }
    // Where the adopted folders are expected: used to check the result and to clean up after each
    // round.
    const fs::path own = private_folders::workspace_dir_in(root, project).value();
    const std::vector<std::pair<std::string, std::string>> known = {{project, project}};

    double ours_ms = 0, cp_ms = 0;
    int round = 0;
    for (auto _ : state) {
        const fs::path theirs = folder.path() / ("cp" + std::to_string(round));
        const auto time_ours = [&] {
            const auto start = Clock::now();
            const bool adopted = workspaces::first_run::folders::adopt_project_dirs(legacy, root, known);
            // Added before the `exists` check, so the check is not timed. The `.git` file of the
            // second session shows that its worktree arrived.
            ours_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            return adopted && fs::exists(own / "sessions" / "session-b" / ".git");
        };
        const auto time_cp = [&] {
            // Made before the clock because `cp` needs the parent folder. The targets themselves
            // must not exist yet, or `cp -a` would copy into them instead of creating them.
            fs::create_directories(theirs / "sessions");
            const auto start = Clock::now();
            bool ok = true;
            for (const auto& [from, to] : std::vector<std::pair<fs::path, fs::path>>{
                     {legacy / "git" / key, theirs / "git"},
                     {legacy / "worktrees" / key / "session-a", theirs / "sessions" / "session-a"},
                     {legacy / "worktrees" / key / "session-b", theirs / "sessions" / "session-b"}}) {
                auto ran = process::run({.argv = {"cp", "-a", from.string(), to.string()}}, std::chrono::minutes(10));
                // The loop goes on after a failure, so the total includes three process starts
                // either way.
                ok = ok && ran.ok() && ran->status.success();
            }
            cp_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            return ok;
        };
        // Alternate which goes first, so neither always meets the colder cache.
        const bool ok = round % 2 == 0 ? time_ours() && time_cp() : time_cp() && time_ours();
        if (!ok) {
            state.SkipWithError("a copy failed");
            return;
        }
        // Removing the copies lets the next round write them again, and `sync` flushes pending
        // writes so they do not slow the next round's copies. The pause keeps this out of the
        // library's own time; the two millisecond totals use their own clock.
        state.PauseTiming();
        std::error_code ec;
        fs::remove_all(own / "git", ec);
        fs::remove_all(own / "sessions", ec);
        fs::remove_all(theirs, ec);
        ::sync();
        state.ResumeTiming();
        ++round;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["adopt_ms"] = ours_ms / n;
    state.counters["cp_a_ms"] = cp_ms / n;
    state.counters["ratio"] = cp_ms > 0 ? ours_ms / cp_ms : 0;
}

// An even count lets each side go first twice, at rounds 0 and 2 for the adoption and 1 and 3 for
// `cp`.
BENCHMARK(BM_AdoptProjectDirsVsCpA)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace legacy_folders_bench
}  // namespace
