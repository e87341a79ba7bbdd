// What building one entry's requests prompt and its summarize-activity command line costs, for an
// entry of 100 changed files with 16 KiB diffs each, against the yardstick of serialising one JSON
// string that holds the same diff bytes (`ratio`: build time over yardstick time, measured in
// alternation in the same run).
#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "activity_capture/call.h"
#include "activity_capture/requests/prompt.h"
#include "bench_util.h"
#include "tolvane_model/tolvane_model.h"

namespace {

namespace prompt = activity_capture::requests::prompt;

// 100 files whose diffs are 256 lines of 64 bytes (16 KiB), a context and a short conversation.
prompt::RequestsInput prompt_bench_input() {
    prompt::RequestsInput input;
    input.folder = "docs";
    std::string diff;
    for (int line = 0; line < 256; ++line) {
        diff += (line % 2 ? "+" : "-") + std::string(62, static_cast<char>('a' + line % 26)) + "\n";
    }
    for (int i = 0; i < 100; ++i) {
        input.files.push_back({"docs/section " + std::to_string(i) + " & notes.md", diff,
                               activity_capture::entry::Change::Kind::changed});
    }
    input.context.readmes = {{"docs/README.md", std::string(2000, 'r')}};
    input.context.main_file = {{"docs/index.md", std::string(2000, 'm')}};
    for (int i = 0; i < 6; ++i) {
        input.messages.push_back({"Please rework section " + std::to_string(i) + " <draft> & its notes.",
                                  i % 2 ? activity_capture::conversation::Role::agent
                                        : activity_capture::conversation::Role::person});
    }
    return input;
}

void BM_ActivityPromptAndCommandRatio(benchmark::State& state) {
    const auto input = prompt_bench_input();
    std::string all_diffs;
    for (const auto& file : input.files) all_diffs += *file.diff;
    const nlohmann::json yardstick = all_diffs;
    const activity_capture::call::Target target{"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "claude", std::nullopt,
                                                std::nullopt};
    const nlohmann::json binding = {{"access", nullptr}, {"credential", nullptr}, {"harness", "claude"}};
    const tolvane_model::UtilityModel model;

    double build_us = 0, dump_us = 0;
    std::size_t line_bytes = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        const auto text = prompt::build_requests_prompt(input);
        const auto command = activity_capture::call::summarize_activity_command(
            target, text, prompt::answer_schema(), binding, model);
        const auto line = command.dump();
        build_us += bench::micros_since(start);
        line_bytes = line.size();
        benchmark::DoNotOptimize(line.data());

        start = std::chrono::steady_clock::now();
        const auto dumped = yardstick.dump();
        dump_us += bench::micros_since(start);
        benchmark::DoNotOptimize(dumped.data());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["build_us"] = build_us / n;
    state.counters["dump_us"] = dump_us / n;
    state.counters["line_bytes"] = static_cast<double>(line_bytes);
    state.counters["ratio"] = dump_us > 0 ? build_us / dump_us : 0;
}
BENCHMARK(BM_ActivityPromptAndCommandRatio)->Unit(benchmark::kMicrosecond);

}  // namespace
