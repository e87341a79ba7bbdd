// What the titles of harness sessions cost over a workspace of 1,000 conversation files, against
// reading and parsing the same files in a plain loop, measured in the same run and alternated. The
// ratio is the command's overhead over the bare file work (listing, the record reader, the
// lookups).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "bench_util.h"
#include "conversation_files/conversation_files.h"
#include "json/json.h"
#include "lib/conversation.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int FILES = 1000;

// Conversation files as the app writes them, each bound to two harness sessions; answers some of
// the bound ids and some unknown ones, as the earlier-chats list asks.
std::set<std::string> make_conversations(const fs::path& dir) {
    std::set<std::string> wanted;
    for (int i = 0; i < FILES; ++i) {
        tolvane::Conversation c = tolvane::Conversation::create();
        c.title = "Conversation number " + std::to_string(i) + " about the quarterly report";
        c.setup.provider = "claude";
        c.setup.model = "claude-sonnet";
        c.provider_sessions = {{"claude", "claude-" + std::to_string(i)}, {"codex", "codex-" + std::to_string(i)}};
        c.read_seq = static_cast<std::uint64_t>(i) * 3;
        fs::create_directories(dir / c.id);
        std::ofstream(dir / c.id / "conversation.json", std::ios::binary) << tolvane::conversation_pretty(c);
        if (i % 20 == 0) wanted.insert("claude-" + std::to_string(i));
    }
    for (int i = 0; i < 10; ++i) wanted.insert("unknown-" + std::to_string(i));
    return wanted;
}

// The baseline: every file read whole and parsed by the strict reader, nothing else.
std::size_t read_and_parse_all(const fs::path& dir) {
    std::size_t parsed = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::ifstream in(entry.path() / "conversation.json", std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (json::parse(text)) ++parsed;
    }
    return parsed;
}

void BM_SessionTitlesVsPlainReads(benchmark::State& state) {
    bench::TempFolder folder;
    const fs::path dir = folder.path() / "conversations";
    const std::set<std::string> wanted = make_conversations(dir);
    const auto no_remembered = [](const std::set<std::string>&) { return conversation_files::Titles{}; };

    double titles_ms = 0, plain_ms = 0;
    int round = 0;
    for (auto _ : state) {
        const auto time_titles = [&] {
            const auto start = Clock::now();
            const auto titles = conversation_files::session_titles_in(dir, wanted, no_remembered);
            titles_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            benchmark::DoNotOptimize(titles);
            return titles.size() == wanted.size() - 10;
        };
        const auto time_plain = [&] {
            const auto start = Clock::now();
            const std::size_t parsed = read_and_parse_all(dir);
            plain_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            return parsed == FILES;
        };
        // Alternate which goes first, so neither always meets the colder cache.
        const bool ok = round % 2 == 0 ? time_titles() && time_plain() : time_plain() && time_titles();
        if (!ok) {
            state.SkipWithError("a pass did not read every file");
            return;
        }
        ++round;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["session_titles_ms"] = titles_ms / n;
    state.counters["plain_loop_ms"] = plain_ms / n;
    state.counters["ratio"] = plain_ms > 0 ? titles_ms / plain_ms : 0;
}

BENCHMARK(BM_SessionTitlesVsPlainReads)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
