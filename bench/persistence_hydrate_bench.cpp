// What building a window's conversation list from the saved id form costs for 200 ids (the most
// one window looks up), through the real loader on real `conversation.json` files, against reading
// and parsing the same 200 files directly with the record reader, in the same run and alternated.
// The ratio is the overhead of the id form over the bare file work: the path of each file found
// through the workspace store, the loader's checks and the final settling of the list.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_util.h"
#include "conversation_files/conversation_files.h"
#include "lib/conversation.h"
#include "project_records/conversation_lists.h"

namespace {
namespace persistence_hydrate_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* HYDRATE_FOLDER = "/tmp/tolvane-bench-hydrate";
constexpr std::size_t HYDRATED_IDS = 200;

// Conversation files as the app writes them, with a setup and a bound harness session each; the
// saved id form that names them, every tab open and one active.
project_records::PersistedConversations make_saved_lists(std::vector<fs::path>& files) {
    const fs::path dir = conversation_files::conversations_dir(HYDRATE_FOLDER).value();
    project_records::PersistedConversations lists;
    for (std::size_t i = 0; i < HYDRATED_IDS; ++i) {
        tolvane::Conversation c = tolvane::Conversation::create();
        c.title = "Conversation number " + std::to_string(i) + " about the quarterly report";
        c.setup.provider = "claude";
        c.setup.model = "claude-sonnet";
        c.setup.permission_mode = "default";
        c.provider_sessions = {{"claude", "claude-session-" + std::to_string(i)}};
        c.read_seq = i * 3;
        const fs::path file = dir / c.id / conversation_files::FILE_NAME;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << tolvane::conversation_pretty(c);
        files.push_back(file);
        lists.ids.push_back(c.id);
        lists.conversations.open.push_back(c.id);
    }
    lists.conversations.active_id = lists.ids.back();
    return lists;
}

// The yardstick: each file read whole and parsed into its record, nothing else.
std::size_t read_and_parse(const std::vector<fs::path>& files) {
    std::size_t parsed = 0;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (tolvane::conversation_from_text(text)) ++parsed;
    }
    return parsed;
}

void BM_HydrateOf200IdsVsPlainReads(benchmark::State& state) {
    bench::Account account;
    std::vector<fs::path> files;
    const project_records::PersistedConversations lists = make_saved_lists(files);
    const project_records::ConversationLoader load = [](const std::string& id) {
        return conversation_files::load(HYDRATE_FOLDER, id);
    };
    const project_records::LastTurnLookup no_turns = [](const std::string&) { return std::optional<std::uint64_t>(); };

    double hydrate_ms = 0, plain_ms = 0;
    int round = 0;
    for (auto _ : state) {
        const auto time_hydrate = [&] {
            const auto start = Clock::now();
            const tolvane::Conversations list = lists.hydrate(load, no_turns);
            hydrate_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            benchmark::DoNotOptimize(list);
            return list.conversations.size() == HYDRATED_IDS && list.open.size() == HYDRATED_IDS;
        };
        const auto time_plain = [&] {
            const auto start = Clock::now();
            const std::size_t parsed = read_and_parse(files);
            plain_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            return parsed == HYDRATED_IDS;
        };
        // Alternate which goes first, so neither always meets the colder cache.
        const bool ok = round % 2 == 0 ? time_hydrate() && time_plain() : time_plain() && time_hydrate();
        if (!ok) {
            state.SkipWithError("a pass did not read every file");
            return;
        }
        ++round;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["hydrate_ms"] = hydrate_ms / n;
    state.counters["plain_reads_ms"] = plain_ms / n;
    state.counters["ratio"] = plain_ms > 0 ? hydrate_ms / plain_ms : 0;
}

BENCHMARK(BM_HydrateOf200IdsVsPlainReads)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace persistence_hydrate_bench
}  // namespace
