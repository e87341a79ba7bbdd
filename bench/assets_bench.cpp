// What embedding the UI compressed costs a page load: serving every embedded file (decoded on
// each request, as the app origin does) against read() of the same ui/ files from disk, in the
// same run. BM_AssetsServeToReadRatio reports the ratio of the two as its "ratio" counter.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "assets/assets.h"
#include "config/config.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> embedded_keys(const assets::Store& store) {
    std::vector<std::string> keys;
    store.iterate([&](std::string_view key, std::span<const std::uint8_t>) { keys.emplace_back(key); });
    return keys;
}

std::vector<fs::path> ui_paths(const std::vector<std::string>& keys) {
    std::vector<fs::path> paths;
    for (const auto& key : keys) paths.push_back(fs::path(TOLVANE_SOURCE_DIR) / "ui" / key.substr(1));
    return paths;
}

std::size_t serve_all(const assets::Store& store, const std::vector<std::string>& keys) {
    std::size_t bytes = 0;
    for (const auto& key : keys) {
        auto response = assets::serve(store, key, config::CONTENT_SECURITY_POLICY);
        bytes += response.body.size();
        benchmark::DoNotOptimize(response);
    }
    return bytes;
}

// Reads each file whole with read(), as a server of the unpacked folder would.
std::size_t read_all(const std::vector<fs::path>& paths) {
    std::size_t bytes = 0;
    std::vector<char> buffer;
    for (const auto& path : paths) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        buffer.clear();
        char chunk[65536];
        for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) buffer.insert(buffer.end(), chunk, chunk + n);
        ::close(fd);
        bytes += buffer.size();
        benchmark::DoNotOptimize(buffer.data());
    }
    return bytes;
}

void BM_AssetsServeEmbedded(benchmark::State& state) {
    const auto store = assets::embedded();
    const auto keys = embedded_keys(store);
    std::size_t bytes = 0;
    for (auto _ : state) bytes += serve_all(store, keys);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["files"] = static_cast<double>(keys.size());
}

void BM_AssetsReadFromDisk(benchmark::State& state) {
    const auto paths = ui_paths(embedded_keys(assets::embedded()));
    std::size_t bytes = 0;
    for (auto _ : state) bytes += read_all(paths);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["files"] = static_cast<double>(paths.size());
}

// Both in each iteration, timed apart: "ratio" is embedded serving time over disk read time.
void BM_AssetsServeToReadRatio(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const auto store = assets::embedded();
    const auto keys = embedded_keys(store);
    const auto paths = ui_paths(keys);
    Clock::duration serving{}, reading{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(serve_all(store, keys));
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(read_all(paths));
        const auto t2 = Clock::now();
        serving += t1 - t0;
        reading += t2 - t1;
    }
    const auto per = [&](Clock::duration d) {
        return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(state.iterations());
    };
    state.counters["serve_us"] = per(serving);
    state.counters["read_us"] = per(reading);
    state.counters["ratio"] = reading.count() > 0 ? per(serving) / per(reading) : 0.0;
}

BENCHMARK(BM_AssetsServeEmbedded);
BENCHMARK(BM_AssetsReadFromDisk);
BENCHMARK(BM_AssetsServeToReadRatio);

}  // namespace
