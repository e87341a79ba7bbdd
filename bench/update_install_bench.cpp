// Installing a staged app update of 256 MiB: `app_updates::staged_update::apply` with the updater's install
// (the re-read and SHA-256 of the staged file, the minisign check, the unpack beside the program
// folder and the swap), against `tar -xzf` of the same archive into a fresh folder, in the same
// run. Runs alternate; `ratio` is the install's time over tar's (1.0: as fast as tar).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "app_updates/staged_update/staged_update.h"
#include "bench_util.h"
#include "process/process.h"

namespace {
namespace update_install_bench {

namespace fs = std::filesystem;
constexpr std::size_t PAYLOAD_BYTES = std::size_t(256) << 20;

bool install_bench_tool(const process::Options& options) {
    auto r = process::run(options);
    return r.ok() && r->status.success();
}

void BM_UpdateInstallVsTar(benchmark::State& state) {
    bench::TempFolder tmp;
    // A program folder of incompressible bytes (as a packed build mostly is) in one top folder.
    const fs::path tree = tmp.path() / "tree" / "tolvane-0.70.0";
    fs::create_directories(tree / "bin");
    // A program of this machine: the install refuses any other bin/tolvane.
    fs::copy_file("/bin/true", tree / "bin" / "tolvane");
    fs::permissions(tree / "bin" / "tolvane", fs::perms(0755));
    {
        std::string payload(PAYLOAD_BYTES / 4, '\0');
        std::mt19937_64 rng(35);
        fs::create_directories(tree / "lib");
        for (int part = 0; part < 4; ++part) {
            for (std::size_t i = 0; i + 8 <= payload.size(); i += 8) {
                const std::uint64_t v = rng();
                std::memcpy(payload.data() + i, &v, 8);
            }
            std::ofstream(tree / "lib" / ("part" + std::to_string(part)), std::ios::binary) << payload;
        }
    }
    // The signature's trusted comment names the file it signs: the name carries the version.
    const fs::path archive_file = tmp.path() / "tolvane-0.70.0.tar.gz";
    if (!install_bench_tool({.argv = {"tar", "-I", "gzip -1", "-cf", archive_file.string(), "-C",
                                      (tmp.path() / "tree").string(), "tolvane-0.70.0"}}))
        return state.SkipWithError("tar could not pack the archive");
    const fs::path pub = tmp.path() / "key.pub";
    const fs::path sec = tmp.path() / "key.sec";
    if (!install_bench_tool({.argv = {"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()}}) ||
        !install_bench_tool({.argv = {"minisign", "-S", "-s", sec.string(), "-m", archive_file.string()}}))
        return state.SkipWithError("minisign is missing or failed");
    const std::string archive = bench::read_file(archive_file);
    platform::updater::Update update;
    update.version = "0.70.0";
    update.pubkey = bench::base64(bench::read_file(pub));
    update.signature = bench::base64(bench::read_file(tmp.path() / "tolvane-0.70.0.tar.gz.minisig"));
    const app_updates::staged_update::Digest digest = app_updates::staged_update::sha256(archive);

    const fs::path inst = tmp.path() / "inst";
    fs::create_directories(inst / "bin");
    bench::ScopedEnv env;
    env.set("TOLVANE_INSTALL_DIR", inst.string());
    app_updates::InstallLock lock;
    app_updates::staged_update::Staged staged;
    const fs::path staged_file = tmp.path() / "staged" / "0.70.0.tar.gz";
    fs::create_directories(staged_file.parent_path());
    const fs::path tar_target = tmp.path() / "untarred";

    double ours_us = 0;
    double tar_us = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::copy_file(archive_file, staged_file, fs::copy_options::overwrite_existing);
        staged.build = app_updates::staged_update::StagedBuild{update, "0.70.0", staged_file, digest};
        fs::remove_all(tar_target);
        fs::create_directories(tar_target);
        state.ResumeTiming();

        auto start = std::chrono::steady_clock::now();
        auto applied = app_updates::staged_update::apply(lock, staged, app_updates::staged_update::install_with_plugin);
        ours_us += bench::micros_since(start);
        if (!applied || !*applied) return state.SkipWithError("the install failed");

        start = std::chrono::steady_clock::now();
        const bool untarred =
            install_bench_tool({.argv = {"tar", "-xzf", archive_file.string(), "-C", tar_target.string()}});
        tar_us += bench::micros_since(start);
        if (!untarred) return state.SkipWithError("tar -xzf failed");
    }
    state.counters["ratio"] = tar_us > 0 ? ours_us / tar_us : 0;
    state.counters["install_ms"] = ours_us / 1000.0 / static_cast<double>(state.iterations());
    state.counters["tar_ms"] = tar_us / 1000.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_UpdateInstallVsTar)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace update_install_bench
}  // namespace
