// What the credential cache saves each model request: `binding_json` with a warm cache against one
// Secret Service read of the same item, timed in the same run. "ratio" is the binding's time over
// the keychain read's.
//
// It needs a keyring that answers, so run it inside the private keyring session:
//   tests/keychain-session.sh build/bench/tolvane_bench --benchmark_filter=Binding
// Outside it (or when no keyring answers) the benchmark skips rather than touch the user's own
// keyring.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "access_choice/access_choice.h"
#include "accounts/accounts.h"
#include "credentials/credentials.h"
#include "platform/keychain.h"

namespace {

constexpr const char* ACCOUNT = "bench_binding";

void BM_BindingWarmVsKeychainGet(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    if (!::getenv("TOLVANE_KEYCHAIN_SESSION")) {
        state.SkipWithError("needs the private keyring session: tests/keychain-session.sh");
        return;
    }
    const auto keychain = platform::keychain_store();
    const std::string item = std::string(ACCOUNT) + ":cred:anthropic-api-key";
    accounts::set_current(std::string(ACCOUNT));
    credentials::forget_all();
    if (!credentials::set_provider_credential("anthropic-api-key", {{"ANTHROPIC_API_KEY", "sk-bench"}})) {
        state.SkipWithError("no keyring answers");
        return;
    }
    const nlohmann::json warm = access_choice::binding_json("claude", "anthropic-api-key");
    if (warm["credential"].is_null()) {
        state.SkipWithError("the stored key was not read back");
        return;
    }

    Clock::duration binding{}, reading{};
    for (auto _ : state) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(access_choice::binding_json("claude", "anthropic-api-key"));
        binding += Clock::now() - start;
        start = Clock::now();
        auto text = keychain->get(item);
        reading += Clock::now() - start;
        if (!text || !text->has_value()) {
            state.SkipWithError("the keychain read failed");
            break;
        }
    }
    const auto per = [&](Clock::duration d) {
        return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(state.iterations());
    };
    state.counters["binding_us"] = per(binding);
    state.counters["keychain_get_us"] = per(reading);
    state.counters["ratio"] = reading.count() > 0 ? per(binding) / per(reading) : 0.0;

    (void)credentials::clear_provider_credential("anthropic-api-key");
    accounts::set_current(std::nullopt);
}

BENCHMARK(BM_BindingWarmVsKeychainGet)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
