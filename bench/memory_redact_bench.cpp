// `keep` (label and category checks, the disclosure test, the redaction rules, the length check,
// the sentence test) over 10,000 proposed facts, against a yardstick in the same run: one trivial PCRE2 match
// (a literal word, compiled the same way) over the same texts. The ratio says how many plain
// matches the whole check costs per fact.
#include <benchmark/benchmark.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_util.h"
#include "memory/redact.h"

namespace {

// Mostly plain preferences, with the shapes the rules look for mixed in (about one in five).
std::vector<memory::extract::RawFact> proposed_facts(std::size_t count) {
    const std::vector<std::string> shapes = {
        "The user prefers tabs over spaces in C++ code",
        "The user works on the payment service and deploys on Fridays",
        "Prefers concise answers with short code examples and no emoji",
        "The user's access token is refreshed every hour",
        "Uses the key sk-abcdefghijklmnopqrstuvwxyz012345 for tests",
        "Clones from https://zoe:s3cret@git.example.com/repo.git",
        "Set api_key=\"abc123\" in the local config, and token: 'xyz'",
        "Knows Rust, Go and Python; learning Zig — enjoys été hikes",
        "Signs requests with Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2ln",
        "Keeps AWS id AKIAIOSFODNN7EXAMPLE in the shell profile",
    };
    std::vector<memory::extract::RawFact> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        out.push_back({shapes[i % shapes.size()] + " #" + std::to_string(i), i % 2 ? "preference" : "Learning", " user "});
    return out;
}

class TrivialPattern {
public:
    TrivialPattern() {
        int error = 0;
        PCRE2_SIZE offset = 0;
        const std::string source = "user";
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), PCRE2_UTF | PCRE2_UCP,
                              &error, &offset, nullptr);
        (void)pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
        data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
    }
    ~TrivialPattern() {
        pcre2_match_data_free(data_);
        pcre2_code_free(code_);
    }
    TrivialPattern(const TrivialPattern&) = delete;
    TrivialPattern& operator=(const TrivialPattern&) = delete;
    bool matches(const std::string& text) const {
        return pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data_, nullptr) >= 0;
    }

private:
    pcre2_code* code_ = nullptr;
    pcre2_match_data* data_ = nullptr;
};

void BM_MemoryKeepAgainstTrivialMatch(benchmark::State& state) {
    const auto facts = proposed_facts(10'000);
    const TrivialPattern trivial;
    (void)memory::extract::keep(facts[0]);  // the patterns are built once, outside the timing
    double keep_us = 0, trivial_us = 0;
    std::size_t kept = 0, matched = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (const auto& fact : facts) kept += memory::extract::keep(fact).has_value();
        keep_us += bench::micros_since(start);
        start = std::chrono::steady_clock::now();
        for (const auto& fact : facts) matched += trivial.matches(fact.text);
        trivial_us += bench::micros_since(start);
    }
    benchmark::DoNotOptimize(kept);
    benchmark::DoNotOptimize(matched);
    bench::report_ratio(state, "keep_us", keep_us, "trivial_match_us", trivial_us);
    state.counters["kept_per_run"] = static_cast<double>(kept) / std::max<double>(1, static_cast<double>(state.iterations()));
}

BENCHMARK(BM_MemoryKeepAgainstTrivialMatch)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
