// What a token lookup costs once the session is cached: `get_tolvane_access_token` against
// decoding the same token's claims, in the same run. A ratio near one shows the lookup adds no
// keychain access and no network to the decoding it must do anyway; the keychain reads are
// counted as well.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "auth/claims.h"
#include "auth/session.h"
#include "auth/tokens.h"
#include "fakes/fake_idp.h"
#include "fakes/memory_secret_store.h"

namespace {

void BM_AccessTokenWarmCacheVsClaims(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    constexpr int BATCH = 100;
    auto store = std::make_shared<testing_support::MemorySecretStore>();
    credentials::set_backend(store);
    const std::string token = testing_support::FakeIdp::make_token(
        {{"userId", "user_01"},
         {"firstName", "Ada"},
         {"organizationId", "org_1"},
         {"feature_flags", {"beta", "labs"}},
         {"permissions", {"workspace:read", "workspace:write"}},
         {"exp", 4102444800}});
    {
        auto cache = auth::SESSION_CACHE.lock();
        auth::store_session(*cache, auth::StoredSession{token, "rt", "ada@example.com"});
    }

    double lookup_ns = 0, claims_ns = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < BATCH; ++i) {
            auto got = auth::get_tolvane_access_token();
            if (!got || !*got) {
                state.SkipWithError("the lookup found no fresh token");
                return;
            }
            benchmark::DoNotOptimize(got);
        }
        lookup_ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        start = Clock::now();
        for (int i = 0; i < BATCH; ++i) {
            auto claims = auth::jwt_claims(token);
            benchmark::DoNotOptimize(claims);
        }
        claims_ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    }
    const double n = static_cast<double>(state.iterations()) * BATCH;
    state.counters["lookup_us"] = lookup_ns / n / 1000;
    state.counters["claims_us"] = claims_ns / n / 1000;
    state.counters["ratio"] = claims_ns > 0 ? lookup_ns / claims_ns : 0;
    state.counters["keychain_reads"] = store->gets.load();
    *auth::SESSION_CACHE.lock() = {};
    credentials::set_backend(nullptr);
}
BENCHMARK(BM_AccessTokenWarmCacheVsClaims);

}  // namespace
