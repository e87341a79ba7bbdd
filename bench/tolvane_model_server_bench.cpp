// What a send pays to reuse the running local model server (the lock, the exit question, the URL
// copy and the "ready" event), measured against its own floor in the same run: one bare
// waitpid(WNOHANG) on a live child. The held child is a `sleep`, so no model server is needed.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>

#include "bench_util.h"
#include "process/process.h"
#include "tolvane_model/server.h"
#include "tolvane_model/slot.h"

namespace {

void BM_LocalServerReuseRatio(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    ::unsetenv("TOLVANE_LOCAL_OPENAI_BASE_URL");
    auto held = process::start({.argv = {"sleep", "3600"},
                                .stdout_mode = process::Stdio::null,
                                .stderr_mode = process::Stdio::null});
    auto yardstick = process::start({.argv = {"sleep", "3600"},
                                     .stdout_mode = process::Stdio::null,
                                     .stderr_mode = process::Stdio::null});
    if (!held || !yardstick) {
        state.SkipWithError("cannot start sleep");
        return;
    }
    auto slot_state = std::make_shared<tolvane_model::LocalServerState>();
    slot_state->server.lock()->emplace(tolvane_model::LocalServer{
        std::make_shared<process::Child>(std::move(held).value()), "http://127.0.0.1:1/v1", Clock::now()});
    const pid_t floor_pid = yardstick->pid();

    double reuse_us = 0, waitpid_us = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto url = tolvane_model::ensure_local_server_in(*slot_state, tolvane_model::Source::on_device);
        reuse_us += bench::micros_since(start);
        benchmark::DoNotOptimize(url);
        start = Clock::now();
        int raw = 0;
        const pid_t r = ::waitpid(floor_pid, &raw, WNOHANG);
        waitpid_us += bench::micros_since(start);
        benchmark::DoNotOptimize(r);
        if (!url) {
            state.SkipWithError(url.error().c_str());
            return;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["reuse_us"] = reuse_us / n;
    state.counters["waitpid_us"] = waitpid_us / n;
    state.counters["ratio"] = waitpid_us > 0 ? reuse_us / waitpid_us : 0;
}

}  // namespace

BENCHMARK(BM_LocalServerReuseRatio);
