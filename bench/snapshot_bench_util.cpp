// The reconcile's floor that the reconcile rows share: the bare look, the timed steps of one round
// and the rounds beside `git add -A`.
#include "snapshot_bench_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <utility>

#include "bench_util.h"
#include "checkpoint/tree_cache.h"

namespace bench::snapshots {

namespace {

namespace fs = std::filesystem;

// Each folder's entry names, as the index lists them.
std::map<std::string, std::vector<std::string>> names_by_folder(git_index* index) {
    // Each full path is split at its last slash: `m0/s1/f1.c` goes under `m0/s1` as `f1.c`, while
    // a path without a slash keeps its whole text as the name.
    std::map<std::string, std::vector<std::string>> out;
    for (std::size_t i = 0; i < git_index_entrycount(index); ++i) {
        const std::string path = git_index_get_byindex(index, i)->path;
        const std::size_t slash = path.rfind('/');
        out[slash == std::string::npos ? "" : path.substr(0, slash)].push_back(
            slash == std::string::npos ? path : path.substr(slash + 1));
    }
    return out;
}

// Every folder of `folders` listed and each of its names' status read beneath it, on one thread per
// 500 entries (1 to 16), as the app's look spreads its work.
void bare_look(const fs::path& folder, const std::map<std::string, std::vector<std::string>>& folders,
               std::size_t entries) {
    // Pointers into `folders`, which outlives the threads, give the work list positions that a
    // counter can hand out.
    std::vector<std::pair<const std::string*, const std::vector<std::string>*>> work;
    for (const auto& [dir, names] : folders) work.emplace_back(&dir, &names);
    // 5,000 entries ask for 10 threads, or fewer on a smaller machine. Under 500 entries the
    // division gives 0, and `hardware_concurrency` may answer 0 too; the clamp lifts both to 1.
    const std::size_t threads = std::clamp<std::size_t>(
        std::min<std::size_t>(std::thread::hardware_concurrency(), entries / 500), 1, 16);
    std::atomic<std::size_t> next{0};
    const auto look = [&] {
        struct stat st {};
        // `fetch_add` gives each position to one thread only, so the folders need no lock, and a
        // thread slowed by a large folder simply takes fewer of them.
        for (std::size_t at; (at = next.fetch_add(1)) < work.size();) {
            const int dir = ::open((folder / *work[at].first).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir < 0) continue;
            // `closedir` closes the descriptor the listing was made from, so the listing gets a
            // duplicate and `dir` stays open for the `fstatat` calls below.
            if (DIR* listing = ::fdopendir(::dup(dir))) {
                while (::readdir(listing)) {
                }
                ::closedir(listing);
            }
            // The answers are dropped, as only the cost of reading them counts; a name that is
            // gone does not fail the round.
            for (const std::string& name : *work[at].second) ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
            ::close(dir);
        }
    };
    // Declared after everything `look` refers to, so the joins on leaving come first, and the
    // caller's clock stops only once the last helper is done.
    std::vector<std::jthread> helpers;
    // Counting starts at 1 because the calling thread looks as well: 10 threads are 9 helpers and
    // this one.
    for (std::size_t i = 1; i < threads; ++i) helpers.emplace_back(look);
    look();
}

}  // namespace

std::optional<FloorRound> floor_round(const fs::path& gitdir, const fs::path& folder,
                                      const std::vector<std::string>& changed) {
    using Clock = std::chrono::steady_clock;
    const auto us = [](Clock::time_point since) {
        return std::chrono::duration<double, std::micro>(Clock::now() - since).count();
    };
    FloorRound round;
    auto start = Clock::now();
    auto repo = open_for(gitdir, folder);
    git_index* index = nullptr;
    if (!repo || git_repository_index(&index, repo.get()) < 0) return std::nullopt;
    round.read_us = us(start);
    const auto folders = names_by_folder(index);  // left out too: no look needs it built apart
    start = Clock::now();
    bare_look(folder, folders, git_index_entrycount(index));
    round.look_us = us(start);
    start = Clock::now();
    bool ok = true;
    // The call stands before `&& ok`, so one failed add does not skip the rest.
    for (const std::string& path : changed) ok = git_index_add_bypath(index, path.c_str()) == 0 && ok;
    round.adds_us = us(start);
    start = Clock::now();
    git_oid tree{};
    ok = checkpoint::write_index_tree(repo.get(), index, &tree) == 0 && ok;
    round.tree_us = us(start);
    start = Clock::now();
    ok = git_index_write(index) == 0 && ok;
    round.write_us = us(start);
    start = Clock::now();
    // The repository holds its own reference to the index, so the teardown is complete only after
    // both releases, and the timer spans the two.
    git_index_free(index);
    repo = {};
    round.free_us = us(start);
    // Checked only here, so a failed round has released its index too.
    if (!ok) return std::nullopt;
    return round;
}

void floor_rounds(benchmark::State& state, const fs::path& mine, const fs::path& theirs, const fs::path& folder,
                  const std::vector<std::string>& changed, const std::function<void(std::int64_t round)>& touch) {
    const auto yardstick = [&] {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = git(with_repo(theirs, folder, {"add", "-A"}));
        return ok ? std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() : -1.0;
    };
    std::int64_t round = 0;
    // The untimed round takes number 1, so the first measured one is 2 and the floor leads it; git
    // leads round 3.
    touch(++round);
    if (!floor_round(mine, folder, changed) || yardstick() < 0) {
        state.SkipWithError("the untimed round failed");
        return;
    }
    std::vector<FloorRound> taken;
    std::vector<double> gits, ratios;
    for (auto _ : state) {
        touch(++round);
        std::optional<FloorRound> floor;
        double git_us = 0;
        if (round % 2 == 0) {
            floor = floor_round(mine, folder, changed);
            git_us = yardstick();
        } else {
            git_us = yardstick();
            floor = floor_round(mine, folder, changed);
        }
        // Catches the yardstick's -1 for a failed git and keeps the division below from a zero.
        if (!floor || git_us <= 0) {
            state.SkipWithError("a round failed");
            return;
        }
        ratios.push_back(floor->floor_us() / git_us);
        gits.push_back(git_us);
        taken.push_back(*floor);
    }
    // The median of one part of the rounds, in milliseconds.
    const auto ms = [&](auto part) {
        std::vector<double> values;
        // `std::invoke` reads a data member such as `look_us` and calls a member function such as
        // `floor_us` alike, so one lambda serves both.
        for (const FloorRound& one : taken) values.push_back(std::invoke(part, one));
        return bench::PairedRounds::median(std::move(values)) / 1000.0;
    };
    // The median of each round's own ratio, not `floor_ms` over `git_ms`: rounds of 10/20, 30/40
    // and 50/200 give 0.5, where the medians 30 and 40 would give 0.75.
    state.counters["ratio"] = bench::PairedRounds::median(ratios);
    state.counters["floor_ms"] = ms(&FloorRound::floor_us);
    state.counters["git_ms"] = bench::PairedRounds::median(gits) / 1000.0;
    state.counters["read_ms"] = ms(&FloorRound::read_us);
    // Each part's median may come from a different round, so the parts need not add up to
    // `floor_ms`.
    state.counters["look_ms"] = ms(&FloorRound::look_us);
    state.counters["adds_ms"] = ms(&FloorRound::adds_us);
    state.counters["tree_ms"] = ms(&FloorRound::tree_us);
    state.counters["index_write_ms"] = ms(&FloorRound::write_us);
    state.counters["free_ms"] = ms(&FloorRound::free_us);
}

}  // namespace bench::snapshots
