// What the turn index buys the transcript store: opening a 100,000-record log with `log.idx`
// against opening it without (a full scan), and reading the last page of turns against reading
// the whole file once.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench_util.h"
#include "transcript/transcript.h"

namespace {

using Clock = std::chrono::steady_clock;

// Both benchmarks write the same log into a temporary folder of their own before the loop, then
// reopen it through the store and time two ways of reaching its data side by side. KEY and CID
// name the conversation for the store and also build the path by which the benchmarks touch the
// files directly. The two ratios point in opposite directions: for opening, higher means the index
// helps more; for the slice, lower is better.
constexpr const char* KEY = "ws";
constexpr const char* CID = "c1";

// 25,000 exchanges of four records each: a request, an agent turn, a text block and its end.
bool write_log(const std::filesystem::path& root) {
    // The store is local, so it is gone when this function returns and the benchmarks open the log
    // afresh from disk.
    auto store = transcript::TranscriptStore::open(root, KEY, CID, "bench", 1);
    if (!store) return false;
    const std::string text(200, 'x');
    for (std::uint64_t i = 0; i < 25'000; ++i) {
        // Requests take the odd numbers and turns the even ones: i = 0 gives t1 and t2, i = 24,999
        // gives t49999 and t50000, so no id repeats.
        const std::uint64_t s = 2 * i + 1;
        const std::string req_id = "t" + std::to_string(s), turn_id = "t" + std::to_string(s + 1);
        transcript::RequestRecord req;
        req.s = s;
        req.id = req_id;
        req.at = s;
        req.txt = "question";
        transcript::TurnOpenRecord turn;
        turn.s = s + 1;
        turn.id = turn_id;
        turn.at = s;
        turn.pv = "claude";
        transcript::BlockRecord blk;
        // The block carries its turn's number, as the end record does; the id "b1" is the same in
        // every turn.
        blk.s = s + 1;
        blk.id = "b1";
        blk.ver = 1;
        blk.fin = true;
        blk.body.value = transcript::BlockBody::Text{text};
        transcript::TurnEndRecord end;
        end.s = s + 1;
        end.id = turn_id;
        end.at = s;
        // The order matters: a turn is opened before its block and ended after it. The first
        // refused append stops the writing, and the callers then skip the benchmark.
        for (const transcript::Record& r : {transcript::Record(req), transcript::Record(turn), transcript::Record(blk),
                                            transcript::Record(end)})
            if (!store->append(r)) return false;
    }
    return true;
}

std::filesystem::path log_path(const std::filesystem::path& root) {
    return root / KEY / "conversations" / CID / "transcript" / "log.jsonl";
}

// Opening with a sound index against opening after the index was deleted, in alternation.
void BM_TranscriptOpenIndexedRatio(benchmark::State& state) {
    bench::TempFolder folder;
    if (!write_log(folder.path())) {
        state.SkipWithError("cannot write the log");
        return;
    }
    // The path must match where the store keeps its index. Removing a file that is not there is no
    // error, so a wrong path would go unnoticed and both opens would run with the index.
    auto idx = log_path(folder.path()).replace_extension("idx");
    double indexed_us = 0, scanned_us = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        // Nothing in the loop itself writes the index back after the removal below, so from the
        // second iteration on this open relies on the previous scanning open having left one.
        bool ok = transcript::TranscriptStore::open(folder.path(), KEY, CID, "bench", 2).ok();
        indexed_us += bench::micros_since(start);
        std::filesystem::remove(idx);
        start = Clock::now();
        // `&& ok` stands last so that the second open runs, and is timed, even when the first one
        // failed.
        ok = transcript::TranscriptStore::open(folder.path(), KEY, CID, "bench", 2).ok() && ok;
        scanned_us += bench::micros_since(start);
        if (!ok) {
            state.SkipWithError("open failed");
            return;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["indexed_us"] = indexed_us / n;
    state.counters["without_index_us"] = scanned_us / n;
    state.counters["ratio"] = indexed_us > 0 ? scanned_us / indexed_us : 0;
}

// The last 50 turns through `read_slice` against one `read` of the whole file.
void BM_TranscriptSliceRatio(benchmark::State& state) {
    bench::TempFolder folder;
    if (!write_log(folder.path())) {
        state.SkipWithError("cannot write the log");
        return;
    }
    // Opened once outside the loop, so the slice time holds no opening cost.
    auto store = transcript::TranscriptStore::open(folder.path(), KEY, CID, "bench", 2);
    if (!store) {
        state.SkipWithError("open failed");
        return;
    }
    const auto path = log_path(folder.path());
    const auto size = std::filesystem::file_size(path);
    // Allocated and filled ahead of the loop, which keeps memory setup out of the read time.
    // Nothing appends to the log afterwards, so the size stays right.
    std::string whole(size, '\0');
    double slice_us = 0, read_us = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto slice = store->read_slice(std::nullopt, 50);
        slice_us += bench::micros_since(start);
        if (!slice || slice->turns.empty()) {
            state.SkipWithError("read_slice failed");
            return;
        }
        benchmark::DoNotOptimize(slice->turns.data());
        start = Clock::now();
        // Opening and closing the file are part of the measured read. A failed open leaves `got`
        // at -1, which the size check below turns into a skip.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t got = fd >= 0 ? ::read(fd, whole.data(), whole.size()) : -1;
        if (fd >= 0) ::close(fd);
        read_us += bench::micros_since(start);
        if (got != static_cast<ssize_t>(size)) {
            state.SkipWithError("read failed");
            return;
        }
        benchmark::DoNotOptimize(whole.data());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["slice_us"] = slice_us / n;
    state.counters["whole_read_us"] = read_us / n;
    state.counters["ratio"] = read_us > 0 ? slice_us / read_us : 0;
}

// No iteration count is fixed, so the framework may call the function several times while it
// settles on one, and each call writes the log again.
BENCHMARK(BM_TranscriptOpenIndexedRatio)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TranscriptSliceRatio)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
