// What submitting an analytics event costs the caller while the client runs: once with a sink that
// discards, once with the real sink posting to an endpoint that never answers. Submitting never
// waits on the network, so the two should cost about the same.
#include <benchmark/benchmark.h>

#include <memory>

#include "analytics/analytics.h"
#include "fakes/analytics_fake.h"

namespace {

class DiscardingSink : public analytics::Sink {
public:
    void capture(analytics::Event event) override { benchmark::DoNotOptimize(event); }
    bool shutdown(std::chrono::milliseconds) override { return true; }
};

void submit_events(benchmark::State& state) {
    for (auto _ : state)
        analytics::submit(analytics::command::Capture{
            "message_sent", {{"harness", "claude"}, {"attachments", 2}, {"source", "user"}}});
}

void BM_SubmitWithDiscardingSink(benchmark::State& state) {
    analytics::reset_for_tests();
    analytics::set_sink_factory(
        [](const std::string&, const std::string&) { return std::make_shared<DiscardingSink>(); });
    analytics::start("phc_bench", "http://127.0.0.1:9", "0.69.0");
    submit_events(state);
    analytics::reset_for_tests();
    analytics::set_sink_factory(nullptr);
}
BENCHMARK(BM_SubmitWithDiscardingSink);

void BM_SubmitWithStallingEndpoint(benchmark::State& state) {
    fakes::AnalyticsFake fake;
    analytics::reset_for_tests();
    analytics::start("phc_bench", fake.stalling_host(), "0.69.0");
    submit_events(state);
    // Drops the client without a flush; the fake lets the held post go when it stops.
    analytics::reset_for_tests();
}
BENCHMARK(BM_SubmitWithStallingEndpoint);

}  // namespace
