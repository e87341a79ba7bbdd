// `keep` (label and category checks, the disclosure test, the readings and redaction rules, the
// length check, the sentence test) against two yardsticks in the same run. Over 10,000 proposed
// facts: one trivial PCRE2 match (a literal word, compiled the same way) over the same texts; the
// ratio says how many plain matches the whole check costs per fact. Over every fact of the labelled
// corpus (tests/fixtures/memory/redaction_corpus.jsonl): what the road does with a fact anyway,
// reading its element of a `memory_facts` reply with nlohmann JSON and `raw_fact`, and writing it as
// a fact object with `facts_bodies`; the medians per fact are compared, and the filter must cost at
// most 5 times the reading and writing.
#include <benchmark/benchmark.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_util.h"
#include "memory/client.h"
#include "memory/extract.h"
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

// Each fact of the corpus as the element of a reply that proposes it.
std::vector<std::string> corpus_elements() {
    std::ifstream in(TOLVANE_REDACTION_CORPUS);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const auto row = nlohmann::json::parse(line);
        out.push_back(nlohmann::json{{"text", row.at("fact")}, {"category", "learning"}, {"label", "user"}}.dump());
    }
    return out;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void BM_MemoryKeepOnTheCorpusAgainstReadingAndWritingAFact(benchmark::State& state) {
    const auto elements = corpus_elements();
    std::vector<memory::extract::RawFact> facts;
    for (const auto& element : elements) facts.push_back(*memory::extract::raw_fact(nlohmann::json::parse(element)));
    (void)memory::extract::keep(facts[0]);  // the patterns are built once, outside the timing
    constexpr int REPEATS = 20;
    std::vector<double> keep_us(facts.size()), road_us(facts.size());
    std::size_t sink = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < facts.size(); ++i) {
            // The two sides take turns going first, so neither always meets a warm cache.
            for (int side = 0; side < 2; ++side) {
                const bool filter = (side == 0) == (i % 2 == 0);
                const auto start = std::chrono::steady_clock::now();
                for (int r = 0; r < REPEATS; ++r) {
                    if (filter) {
                        sink += memory::extract::keep(facts[i]).has_value();
                    } else {
                        const auto raw = memory::extract::raw_fact(nlohmann::json::parse(elements[i]));
                        memory::client::Submission one;
                        one.facts.push_back({raw->text, memory::extract::Category::Learning});
                        sink += memory::client::facts_bodies(one).front().dump().size();
                    }
                }
                (filter ? keep_us : road_us)[i] += bench::micros_since(start) / REPEATS;
            }
        }
    }
    benchmark::DoNotOptimize(sink);
    const double n = std::max<double>(1, static_cast<double>(state.iterations()));
    for (auto& us : keep_us) us /= n;
    for (auto& us : road_us) us /= n;
    state.counters["keep_median_us"] = median(keep_us);
    state.counters["read_and_write_median_us"] = median(road_us);
    state.counters["ratio"] = median(road_us) > 0 ? median(keep_us) / median(road_us) : 0;
    state.counters["facts"] = static_cast<double>(facts.size());
}

BENCHMARK(BM_MemoryKeepOnTheCorpusAgainstReadingAndWritingAFact)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
