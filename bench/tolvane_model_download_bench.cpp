// Model download throughput: `download_model_file` of a 64 MiB body from a loopback server (the
// ".part" file, the 16 MiB progress reports through an install registry, the length check and the
// rename), against `curl -s -o` of the same URL in the same run. Runs alternate so both see the same
// machine state; `ratio` is the download's time over curl's (1.0: as fast as curl), `MBps` ours.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench_util.h"
#include "installs/registry.h"
#include "process/process.h"
#include "support/loopback_server.h"
#include "tolvane_model/catalog.h"

namespace {
namespace tolvane_model_download_bench {

constexpr std::size_t BODY_BYTES = std::size_t(64) << 20;

void BM_ModelDownloadVsCurl(benchmark::State& state) {
    const std::string body(BODY_BYTES, 'q');
    testing_support::LoopbackServer server;
    server.routes().Get("/model.gguf", [&body](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [&body](size_t offset, size_t, httplib::DataSink& sink) {
                                     const std::size_t n = std::min<std::size_t>(256 * 1024, body.size() - offset);
                                     return sink.write(body.data() + offset, n);
                                 });
    });
    server.start();
    const std::string url = server.base() + "/model.gguf";

    bench::TempFolder folder;
    installs::InstallRegistry registry;
    const tolvane_model::ModelFile model{"bench-model", "Bench model", url, "bench.gguf", BODY_BYTES};
    tolvane_model::DownloadSeams seams;
    seams.free_disk_bytes = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(); };
    const auto target = folder.path() / "bench.gguf";
    const auto curl_target = folder.path() / "curl.gguf";

    double ours_us = 0;
    double curl_us = 0;
    for (auto _ : state) {
        std::filesystem::remove(target);
        auto start = std::chrono::steady_clock::now();
        auto path = tolvane_model::download_model_file(model, folder.path(), registry, seams);
        ours_us += bench::micros_since(start);
        if (!path) {
            state.SkipWithError(path.error().c_str());
            return;
        }

        std::filesystem::remove(curl_target);
        start = std::chrono::steady_clock::now();
        auto curl = process::run({.argv = {"curl", "-s", "-o", curl_target.string(), url},
                                  .stdout_mode = process::Stdio::null});
        curl_us += bench::micros_since(start);
        if (!curl || !curl->status.success()) {
            state.SkipWithError("curl failed");
            return;
        }
    }
    state.counters["ratio"] = curl_us > 0 ? ours_us / curl_us : 0;
    state.counters["MBps"] = ours_us > 0 ? double(BODY_BYTES) * double(state.iterations()) / ours_us : 0;
}
BENCHMARK(BM_ModelDownloadVsCurl)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace tolvane_model_download_bench
}  // namespace
