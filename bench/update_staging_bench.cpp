// Staging an app update of 256 MiB from a loopback download service: the check of the channel's
// manifest, then `stage_update` (the download with its progress events, the minisign check, the
// SHA-256 and the atomic write into `staged-update`), against `curl -o` of the same archive URL
// plus `minisign -V` of the file, in the same run. Runs alternate; `ratio` is the staging's time
// over the tools' (1.0: as fast as they are).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>

#include "app_updates/staged_update/staged_update.h"
#include "app_updates/update_check.h"
#include "bench_util.h"
#include "lib/hook.h"
#include "process/process.h"
#include "support/loopback_server.h"

namespace {
namespace update_staging_bench {

namespace fs = std::filesystem;
// 256 << 20 is 268,435,456, a multiple of 8, so the 8-byte fill below covers the archive to its
// last byte.
constexpr std::size_t ARCHIVE_BYTES = std::size_t(256) << 20;

// True only when the process ran and exited with success; `ok()` is tested first because the
// status can be read only from a result that exists.
bool tool_ok(const process::Options& options) {
    auto r = process::run(options);
    return r.ok() && r->status.success();
}

void BM_UpdateStagingVsCurlAndMinisign(benchmark::State& state) {
    bench::TempFolder tmp;
    // Incompressible bytes, as a packed program folder mostly is.
    std::string archive(ARCHIVE_BYTES, '\0');
    // The fixed seed gives the same archive bytes in every run, so runs stay comparable.
    std::mt19937_64 rng(35);
    for (std::size_t i = 0; i + 8 <= archive.size(); i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(archive.data() + i, &v, 8);
    }
    // The signature's trusted comment names the file it signs: the name carries the version.
    const fs::path file = tmp.path() / "tolvane-0.70.0.tar.gz";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before minisign reads it.
    std::ofstream(file, std::ios::binary) << archive;
    const fs::path pub = tmp.path() / "key.pub";
    const fs::path sec = tmp.path() / "key.sec";
    // `-W` makes a key without a password, so signing does not stop at a prompt. `||` keeps the
    // order: the key pair exists before `-S` uses it, and `-S` writes its signature beside the
    // archive with `.minisig` appended, the path read below.
    if (!tool_ok({.argv = {"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()}}) ||
        !tool_ok({.argv = {"minisign", "-S", "-s", sec.string(), "-m", file.string()}}))
        return state.SkipWithError("minisign is missing or failed");
    const fs::path sig = tmp.path() / "tolvane-0.70.0.tar.gz.minisig";
    const std::string pubkey_b64 = bench::base64(bench::read_file(pub));
    const std::string signature_b64 = bench::base64(bench::read_file(sig));

    testing_support::LoopbackServer server;
    std::string manifest;
    // The handler holds `manifest` by reference, so it serves the text assigned further down, not
    // the empty string it has here.
    server.routes().Get("/desktop/beta.json", [&manifest](const httplib::Request&, httplib::Response& res) {
        res.set_content(manifest, "application/json");
    });
    server.routes().Get("/release.tar.gz", [&archive](const httplib::Request&, httplib::Response& res) {
        // The provider is called again with a growing offset until the whole length is sent. With
        // slices of 262,144 bytes the archive takes 1,024 calls, and `min` keeps the last one
        // inside the buffer.
        res.set_content_provider(archive.size(), "application/octet-stream",
                                 [&archive](size_t offset, size_t, httplib::DataSink& sink) {
                                     const std::size_t n = std::min<std::size_t>(256 * 1024, archive.size() - offset);
                                     return sink.write(archive.data() + offset, n);
                                 });
    });
    server.start();
    const std::string url = server.base() + "/release.tar.gz";
    // The inner pairs become JSON objects: a braced list whose elements are all two-item lists
    // starting with a string is read as key and value pairs.
    manifest = nlohmann::json{{"version", "0.70.0"},
                              {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature_b64}}}}}}
                   .dump();

    bench::ScopedEnv env;
    env.set("TOLVANE_DOWNLOAD_BASE", server.base());
    // This is the public half of the key that signed the archive, so it matches the signature in
    // the manifest.
    env.set("TOLVANE_UPDATER_PUBKEY", pubkey_b64);
    env.set("XDG_DATA_HOME", (tmp.path() / "data").string());
    // 0.69.0 is below the manifest's 0.70.0. The hook outlives this function, so every return from
    // here on has to reset it first.
    app_updates::running_version.set([] { return std::string("0.69.0"); });
    app_updates::PendingUpdate pending;
    app_updates::InstallLock lock;
    app_updates::staged_update::Staged staged;
    const fs::path curl_target = tmp.path() / "curl.tar.gz";

    double ours_us = 0;
    double tools_us = 0;
    std::size_t events = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto offered = app_updates::fetch_update(pending, "beta", "forward");
        // The first test catches a check that failed, the second a check that worked but had no
        // update to offer.
        if (!offered || !*offered) {
            app_updates::running_version.reset();
            return state.SkipWithError("the check offered nothing");
        }
        // The token comes from this round's offer, and the same `pending` goes to both calls. The
        // event callback runs inside the timed span, so its cost counts as staging.
        auto done = app_updates::stage_update(pending, staged, lock, (*offered)->update_token,
                                              [&events](const nlohmann::json&) { ++events; });
        ours_us += bench::micros_since(start);
        if (!done) {
            app_updates::running_version.reset();
            return state.SkipWithError(done.error().text().c_str());
        }

        // Removed between the two timed spans, so neither pays for it; in the first round there is
        // no file yet and this does nothing.
        fs::remove(curl_target);
        start = std::chrono::steady_clock::now();
        // `&&` starts minisign only after curl has succeeded. `-x` is needed because the signature
        // is not at the default place, `curl.tar.gz.minisig`.
        const bool tools = tool_ok({.argv = {"curl", "-s", "-o", curl_target.string(), url},
                                    .stdout_mode = process::Stdio::null}) &&
                           tool_ok({.argv = {"minisign", "-V", "-m", curl_target.string(), "-x", sig.string(), "-p",
                                             pub.string()},
                                    .stdout_mode = process::Stdio::null});
        tools_us += bench::micros_since(start);
        if (!tools) {
            app_updates::running_version.reset();
            return state.SkipWithError("curl or minisign failed");
        }
    }
    app_updates::running_version.reset();
    state.counters["ratio"] = tools_us > 0 ? ours_us / tools_us : 0;
    // The sums are in microseconds: 2,400,000 over 3 iterations gives 2,400 ms in all and 800 ms
    // for each.
    state.counters["staging_ms"] = ours_us / 1000.0 / static_cast<double>(state.iterations());
    state.counters["tools_ms"] = tools_us / 1000.0 / static_cast<double>(state.iterations());
    state.counters["events_per_run"] = static_cast<double>(events) / static_cast<double>(state.iterations());
}
// The count is fixed at 3 because each iteration moves the whole archive over loopback twice, once
// for each side.
BENCHMARK(BM_UpdateStagingVsCurlAndMinisign)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace update_staging_bench
}  // namespace
