// What memory adds to a chat send: `memory::add_to_query` with 1,000 cached memories (reading the
// session, copying the list under the cache's lock, setting both keys) against one `dump()` of the
// finished query line, the work the send does anyway to write it to the sidecar. Also reports the
// line's size with the memories and without them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/session.h"
#include "bench_util.h"
#include "fakes/fake_idp.h"
#include "memory/cache.h"
#include "memory/query.h"

namespace {

void BM_MemoryAddToQueryVsDump(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const std::string token = testing_support::FakeIdp::make_token({{"userId", "u1"},
                                                                    {"organizationId", "o1"},
                                                                    {"feature_flags", {"beta", "desktop-memory"}},
                                                                    {"exp", 4102444800}});
    {
        auto cache = auth::SESSION_CACHE.lock();
        auth::store_session(*cache, auth::StoredSession{token, "rt", std::nullopt});
    }
    std::vector<std::string> memories;
    for (int i = 0; i < 1000; ++i) {
        memories.push_back("The user prefers small, reviewable commits in project number " + std::to_string(i) + ".");
    }
    // Fresh, so no send starts a refresh.
    *memory::cache::CACHE.lock() = memory::cache::Snapshot{{"u1", "o1"}, memories, Clock::now()};
    const nlohmann::json built = {{"cmd", "query"},
                                  {"id", "w1__4f1c2e9a-0000-4000-8000-000000000001__q_1"},
                                  {"prompt", "Please look at the failing test in the parser and tell me why."},
                                  {"sessionId", "sess-1"},
                                  {"provider", "claude"},
                                  {"model", "claude-sonnet"},
                                  {"cwd", "/home/ada/projects/parser"}};

    double add_us = 0, dump_us = 0;
    std::size_t with_bytes = 0;
    for (auto _ : state) {
        nlohmann::json query = built;
        auto start = Clock::now();
        memory::add_to_query(query);
        add_us += bench::micros_since(start);
        start = Clock::now();
        const std::string line = query.dump();
        dump_us += bench::micros_since(start);
        with_bytes = line.size();
        benchmark::DoNotOptimize(line.data());
    }
    bench::report_ratio(state, "add_to_query_us", add_us, "dump_us", dump_us);
    state.counters["line_bytes_with_memories"] = static_cast<double>(with_bytes);
    state.counters["line_bytes_without"] = static_cast<double>(built.dump().size());
    *memory::cache::CACHE.lock() = std::nullopt;
    *auth::SESSION_CACHE.lock() = {};
}
BENCHMARK(BM_MemoryAddToQueryVsDump);

}  // namespace
