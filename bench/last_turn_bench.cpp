// What the growing window of the last-turn read costs: `read_last_turns` on a transcript whose
// newest 50 turns are "memory_saved" notices (51 reads, of 1 to 51 turns, before the request under
// them counts) against opening the same log and reading one slice of 51 turns.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "bench_util.h"
#include "conversations/conversation_view.h"
#include "conversations/last_turn.h"
#include "lib/managed.h"
#include "open_transcripts/open_transcripts.h"
#include "private_folders/private_folders.h"
#include "private_folders/project_hash.h"
#include "transcript/transcript.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Writes one transcript log into a temporary account's data folder, then in each round times the
// last-turn lookup and a direct read through the transcript store. CID and FOLDER tie the sides
// together: the log is written under the folder's hash and that conversation id, the lookup
// receives the same folder and id, and the store is opened with the same key. The averages per
// iteration and their ratio are reported at the end.
constexpr const char* CID = "c1";
constexpr const char* FOLDER = "/bench/last-turn";

// A temporary data folder with a current account and the transcript hooks' state, for as long as
// the benchmark runs.
class Account {
public:
    // Members are constructed before this body runs and destroyed after the destructor's body, so
    // the transcript state is registered and cleared while `account_` exists.
    Account() { tolvane::managed::manage(std::make_shared<open_transcripts::TranscriptState>()); }
    ~Account() { tolvane::managed::clear(); }

private:
    bench::Account account_;
};

// 200 requests, then 50 "memory_saved" notices.
bool write_log(const fs::path& root, const std::string& key) {
    auto store = transcript::TranscriptStore::open(root, key, CID, "bench", 1);
    if (!store) return false;
    // One counter runs through both loops, so requests get 1 to 200 and notices 201 to 250.
    std::uint64_t s = 1;
    for (; s <= 200; ++s) {
        transcript::RequestRecord req;
        req.s = s;
        req.id = "r" + std::to_string(s);
        req.at = s;
        req.txt = "question";
        if (!store->append(req)) return false;
    }
    for (int i = 0; i < 50; ++i, ++s) {
        transcript::NoticeRecord note;
        note.s = s;
        note.id = "n" + std::to_string(s);
        note.at = s;
        note.rsn = "memory_saved";
        note.facts = {"a fact the memory service kept"};
        if (!store->append(note)) return false;
    }
    return true;
}

void BM_ReadLastTurnsBehindSavedMemoryRatio(benchmark::State& state) {
    Account account;
    auto data = accounts::data_dir();
    // A missing data folder becomes a failed Result of the same type, so one check on `root`
    // covers both failures.
    auto root = data ? private_folders::root_in(*data) : tolvane::Result<fs::path>(tolvane::fail("no data folder"));
    const std::string key = private_folders::project_hash_str(FOLDER);
    if (!root || !write_log(*root, key)) {
        state.SkipWithError("cannot write the log");
        return;
    }
    std::vector<tolvane::ConversationInit> views(1);
    views[0].id = CID;
    double last_turns_us = 0, one_slice_us = 0;
    for (auto _ : state) {
        // Cleared before each lookup, so an answer left from the round before cannot pass the
        // check below.
        views[0].last_turn.reset();
        auto start = Clock::now();
        conversations::read_last_turns(fs::path(FOLDER), views);
        last_turns_us += bench::micros_since(start);
        // 200 is the newest request, directly under the notices. Another number would mean the
        // lookup stopped at a notice or went too far back.
        if (!views[0].last_turn || views[0].last_turn->seq != 200) {
            state.SkipWithError("read_last_turns found no last turn");
            return;
        }
        start = Clock::now();
        // Opened anew in every round, so the yardstick includes the cost of opening the log.
        auto store = transcript::TranscriptStore::open(*root, key, CID, "bench", 2);
        // 51 is 50 notices plus the request under them. A store that failed to open is turned into
        // a failed slice, which lets the check after the clock handle both cases.
        auto slice = store ? store->read_slice(std::nullopt, 51)
                           : tolvane::Result<transcript::Slice, transcript::TranscriptError>(
                                 tolvane::Err{store.error()});
        one_slice_us += bench::micros_since(start);
        if (!slice || slice->turns.size() != 51) {
            state.SkipWithError("read_slice failed");
            return;
        }
        benchmark::DoNotOptimize(slice->turns.data());
    }
    // The iteration count is not fixed for this benchmark, so the totals are divided by the number
    // the library chose.
    const double n = static_cast<double>(state.iterations());
    state.counters["read_last_turns_us"] = last_turns_us / n;
    state.counters["open_and_one_slice_us"] = one_slice_us / n;
    state.counters["ratio"] = one_slice_us > 0 ? last_turns_us / one_slice_us : 0;
}

// Wall time also counts waiting for the disk, which CPU time would leave out.
BENCHMARK(BM_ReadLastTurnsBehindSavedMemoryRatio)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
