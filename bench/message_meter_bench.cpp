// What queuing one usage entry costs over a plain state-file write: `append_at` on an outbox that
// already holds 1,000 or 10,000 entries (read, parse, append, serialise, write) against
// `write_atomic` of the same outbox bytes, timed in alternation in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench_util.h"
#include "lib/write_atomic.h"
#include "message_meter/message_meter.h"

namespace {

message_meter::MessageEntry entry(std::size_t n) {
    return {"turn-" + std::to_string(n), "claude", "2026-12-01T10:00:00.000Z", "org_01HZX3Q6N2Y8",
            tolvane_backend::TolvaneBackend::production};
}

void BM_OutboxAppendRatio(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    bench::TempFolder folder;
    const auto path = folder.path() / "outbox.json";
    message_meter::Outbox outbox{message_meter::OUTBOX_VERSION, {}};
    for (std::size_t i = 0; i < static_cast<std::size_t>(state.range(0)); ++i) outbox.entries.push_back(entry(i));
    const std::string bytes = message_meter::serialize_outbox(outbox);
    if (!tolvane::write_atomic(path, bytes)) {
        state.SkipWithError("could not write the outbox");
        return;
    }
    const auto extra = entry(state.range(0));
    double append_us = 0, write_us = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        bool ok = static_cast<bool>(message_meter::append_at(path, extra));
        append_us += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        // The plain write of the queued outbox also puts the file back to its size for the next append.
        start = Clock::now();
        ok = static_cast<bool>(tolvane::write_atomic(path, bytes)) && ok;
        write_us += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (!ok) {
            state.SkipWithError("append_at or write_atomic failed");
            return;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["append_us"] = append_us / n;
    state.counters["write_atomic_us"] = write_us / n;
    state.counters["ratio"] = write_us > 0 ? append_us / write_us : 0;
    state.counters["bytes"] = static_cast<double>(bytes.size());
}

BENCHMARK(BM_OutboxAppendRatio)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
