// The workspace store's costs against their floors: a project-storage set on a record of about
// 1 MiB against reading the same bytes and writing them back, and the bounded batch spelling of
// folders against resolving them one after another.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "bench_util.h"
#include "lib/write_atomic.h"
#include "private_folders/private_folders.h"
#include "workspaces/file_bytes.h"
#include "workspaces/record.h"
#include "workspaces/storage.h"
#include "workspaces/workspaces.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;


// About 1 MiB of stored values: entries with a text, a list and a small object.
nlohmann::json megabyte_of_storage() {
    nlohmann::json storage = nlohmann::json::object();
    for (int i = 0; i < 1600; ++i) {
        nlohmann::json entry = {{"text", std::string(480, static_cast<char>('a' + i % 26))},
                                {"list", {i, i + 1, i + 2, "x", true}},
                                {"seen", {{"at", 1700000000 + i}, {"by", "user"}}}};
        storage["entry-" + std::to_string(i)] = std::move(entry);
    }
    return storage;
}

void BM_SetProjectStorageOnAMegabyteRecord(benchmark::State& state) {
    bench::Account account;
    const std::string folder = "/bench/workspace";
    const nlohmann::json seed = megabyte_of_storage();
    const auto seeded = workspaces::update(folder, [&](workspaces::WorkspaceFile& file) {
        for (const auto& [key, value] : seed.items()) file.storage[key] = value;
    });
    if (!seeded) {
        state.SkipWithError("seeding the record failed");
        return;
    }
    const fs::path record = private_folders::workspace_dir(folder).value() / workspaces::RECORD_FILE;
    state.counters["record_kib"] = static_cast<double>(fs::file_size(record)) / 1024.0;

    double set_us = 0, copy_us = 0;
    int i = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        bool ok = static_cast<bool>(workspaces::set_project_storage(folder, "changing", ++i));
        set_us += bench::micros_since(start);

        // The floor: the same bytes read and written back, with nothing understood in between.
        start = Clock::now();
        auto bytes = tolvane::read_regular_if_exists(record, tolvane::READ_OR_NONE_LIMIT);
        ok = ok && bytes && *bytes && tolvane::write_atomic(record, **bytes);
        copy_us += bench::micros_since(start);
        if (!ok) {
            state.SkipWithError("a write failed");
            return;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["set_us"] = set_us / n;
    state.counters["read_write_us"] = copy_us / n;
    state.counters["ratio"] = copy_us > 0 ? set_us / copy_us : 0;
}

// Existing folders, half of them reached through a link.
std::vector<std::string> folders(const fs::path& base, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        const fs::path real = base / ("folder-" + std::to_string(i));
        fs::create_directories(real);
        if (i % 2 == 0) {
            out.push_back(real.string());
        } else {
            const fs::path link = base / ("link-" + std::to_string(i));
            fs::create_directory_symlink(real, link);
            out.push_back(link.string());
        }
    }
    return out;
}

void BM_OpenedAsEach(benchmark::State& state) {
    bench::TempFolder temp;
    const auto paths = folders(temp.path(), static_cast<int>(state.range(0)));
    double batch_us = 0, serial_us = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto map = workspaces::opened_as_each(paths);
        batch_us += bench::micros_since(start);
        benchmark::DoNotOptimize(map);

        // The floor: the same folders resolved one after another on the calling thread.
        start = Clock::now();
        for (const auto& path : paths) benchmark::DoNotOptimize(workspaces::opened_as(path));
        serial_us += bench::micros_since(start);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["batch_us"] = batch_us / n;
    state.counters["serial_us"] = serial_us / n;
    state.counters["ratio"] = serial_us > 0 ? batch_us / serial_us : 0;
}

// Five of the folders never answer (a hung mount): the batch must end at its 300 ms deadline, not
// wait for them. The reference is that deadline.
void BM_OpenedAsEachWithHungProbes(benchmark::State& state) {
    bench::TempFolder temp;
    const auto paths = folders(temp.path(), 50);
    std::vector<std::string> hung(paths.begin(), paths.begin() + 5);
    double batch_us = 0;
    for (auto _ : state) {
        const auto probe = [hung](const std::string& path) {
            if (std::find(hung.begin(), hung.end(), path) != hung.end())
                std::this_thread::sleep_for(std::chrono::seconds(2));
            return workspaces::opened_as(path);
        };
        const auto start = Clock::now();
        auto map = workspaces::opened_as_each_by(paths, probe, std::chrono::milliseconds(300));
        batch_us += bench::micros_since(start);
        benchmark::DoNotOptimize(map);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["batch_us"] = batch_us / n;
    state.counters["deadline_us"] = 300'000;
    state.counters["ratio"] = batch_us / n / 300'000;
}

BENCHMARK(BM_SetProjectStorageOnAMegabyteRecord)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenedAsEach)->Arg(50)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenedAsEachWithHungProbes)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
