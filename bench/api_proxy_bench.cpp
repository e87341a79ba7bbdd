// What the UI's API proxy costs over the wire: `tolvane_api_fetch` of a GET against the loopback
// echo of the fake API (signed in, a fresh token in an in-memory keychain), against a bare libcurl
// GET of the same address in the same run, each with a new handle per request as the proxy uses.
// "ratio" is the proxy's time over the bare GET's.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "accounts/accounts.h"
#include "api_proxy/api_proxy.h"
#include "auth/session.h"
#include "fakes/fake_api.h"
#include "fakes/fake_idp.h"
#include "fakes/memory_secret_store.h"

namespace {

size_t discard(char*, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(size * count, ' ');
    return size * count;
}

bool bare_get(const std::string& url) {
    CURL* c = curl_easy_init();
    if (!c) return false;
    std::string body;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    const bool ok = curl_easy_perform(c) == CURLE_OK;
    curl_easy_cleanup(c);
    return ok;
}

void BM_ApiFetchVsBareCurlGet(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    testing_support::FakeApi api;
    testing_support::ScopedMemoryStore store;
    ::setenv("TOLVANE_API_BASE", api.base().c_str(), 1);
    accounts::set_current(std::string("bench_proxy"));
    const auto exp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
    const std::string token = testing_support::FakeIdp::make_token({{"userId", "bench_proxy"}, {"exp", exp}});
    *auth::SESSION_CACHE.lock() = {};
    store->put("bench_proxy:workos-session", auth::encode_session({token, "refresh", std::nullopt}).value());

    const api_proxy::TolvaneApiRequest request{"/echo/bench", "GET", {{"Accept", "application/json"}}, std::nullopt};
    const std::string url = api.base() + "/echo/bench";
    Clock::duration proxied{}, bare{};
    for (auto _ : state) {
        auto start = Clock::now();
        auto answer = api_proxy::tolvane_api_fetch(request);
        proxied += Clock::now() - start;
        start = Clock::now();
        const bool ok = bare_get(url);
        bare += Clock::now() - start;
        if (!answer || answer->status != 200 || !ok) {
            state.SkipWithError("a request failed");
            break;
        }
    }
    const auto per = [&](Clock::duration d) {
        return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(state.iterations());
    };
    state.counters["proxy_us"] = per(proxied);
    state.counters["bare_get_us"] = per(bare);
    state.counters["ratio"] = bare.count() > 0 ? per(proxied) / per(bare) : 0.0;

    *auth::SESSION_CACHE.lock() = {};
    accounts::set_current(std::nullopt);
    ::unsetenv("TOLVANE_API_BASE");
}

BENCHMARK(BM_ApiFetchVsBareCurlGet)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
