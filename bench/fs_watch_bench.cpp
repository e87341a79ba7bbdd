// Starting a recursive file watcher on a tree of 20,000 folders, against `inotifywait -r` (from
// inotify-tools) reaching "Watches established." on the same tree in the same run: the child is
// timed from its start to that line, our watcher from its creation to `watch` returning.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "bench_util.h"
#include "platform/fs_watch.h"
#include "process/process.h"

namespace {

namespace fs = std::filesystem;
using FsWatchBenchClock = std::chrono::steady_clock;

constexpr int FS_WATCH_BENCH_TOP = 200;
constexpr int FS_WATCH_BENCH_BELOW = 99;  // 200 + 200 * 99 = 20,000 folders under the root

// Stays 0 when the file cannot be read, which the caller then treats as a limit too low to run.
long max_user_watches() {
    long value = 0;
    std::ifstream("/proc/sys/fs/inotify/max_user_watches") >> value;
    return value;
}

// Waits for `text` on the child's error output; false when the child ends or the deadline passes.
bool wait_for_line(process::Child& child, const std::string& text, std::chrono::seconds deadline) {
    // One deadline covers the whole wait, so output that trickles in cannot extend it.
    const auto until = FsWatchBenchClock::now() + deadline;
    // Everything read is kept, so a text split over two reads, "Watches estab" and then "lished.",
    // is still found.
    std::string seen;
    char buffer[4096];
    while (seen.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - FsWatchBenchClock::now());
        if (left.count() <= 0) return false;
        pollfd wait{child.stderr_fd(), POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the time left decides
        // whether to give up.
        if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
        // Read only after poll reports the descriptor, so a silent child cannot block past the
        // deadline. A closed pipe also wakes poll, and read then returns 0.
        const ssize_t got = ::read(child.stderr_fd(), buffer, sizeof buffer);
        if (got <= 0) return false;
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

void BM_FsWatchStartAgainstInotifywait(benchmark::State& state) {
    // 200 + 200 * 99 = 20,000, so the check below asks for at least 41,000 watches. The spare
    // 1,000 also covers the root, which is not in this count.
    const long folders = FS_WATCH_BENCH_TOP + FS_WATCH_BENCH_TOP * FS_WATCH_BENCH_BELOW;
    // Both watch sets exist one after the other, and the kernel frees the last one lazily.
    if (max_user_watches() < 2 * folders + 1000) {
        state.SkipWithError(("fs.inotify.max_user_watches is " + std::to_string(max_user_watches()) +
                             ", too low for two watch sets of " + std::to_string(folders) + " folders")
                                .c_str());
        return;
    }
    const char* path_value = std::getenv("PATH");
    const auto inotifywait = process::find_program("inotifywait", path_value ? path_value : "/usr/bin:/bin");
    if (!inotifywait) {
        state.SkipWithError("inotifywait is not installed (scripts/install-deps.sh installs inotify-tools)");
        return;
    }
    bench::TempFolder tmp;
    const fs::path root = tmp.path() / "tree";
    for (int top = 0; top < FS_WATCH_BENCH_TOP; ++top) {
        const fs::path upper = root / ("pkg" + std::to_string(top));
        // Creating the deepest folders also makes the root and each pkg folder on the way.
        for (int below = 0; below < FS_WATCH_BENCH_BELOW; ++below) fs::create_directories(upper / ("mod" + std::to_string(below)));
    }

    double ours_us = 0, reference_us = 0;
    for (auto _ : state) {
        auto start = FsWatchBenchClock::now();
        // The clock already runs here, so creation counts as well as watch. The callback drops its
        // batches, as only the start is measured.
        auto watcher = platform::fs_watch::Watcher::create(std::chrono::milliseconds(500), [](platform::fs_watch::Batch) {});
        if (!watcher) {
            state.SkipWithError(watcher.error().c_str());
            return;
        }
        if (auto watched = (*watcher)->watch(root, platform::fs_watch::Mode::recursive); !watched) {
            state.SkipWithError(watched.error().c_str());
            return;
        }
        ours_us += bench::micros_since(start);
        // Destroys the watcher itself, not just the result around it, after its time is taken and
        // before the child starts adding its own watches.
        watcher->reset();

        start = FsWatchBenchClock::now();
        // With -m the child keeps running once its watches stand, so it has to be killed below.
        // The awaited line comes on its error output, hence the pipe there and null for the rest.
        auto child = process::start({.argv = {inotifywait->string(), "-r", "-m", root.string()},
                                     .stdout_mode = process::Stdio::null,
                                     .stderr_mode = process::Stdio::pipe});
        if (!child) {
            state.SkipWithError(child.error().c_str());
            return;
        }
        const bool established = wait_for_line(*child, "Watches established.", std::chrono::seconds(120));
        // The time is taken before the kill and the wait, and the failure check comes after them,
        // so a child that missed the deadline is still ended and reaped.
        reference_us += bench::micros_since(start);
        (void)child->kill();
        (void)child->wait();
        if (!established) {
            state.SkipWithError("inotifywait did not establish its watches");
            return;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["folders"] = static_cast<double>(folders);
    state.counters["ours_ms"] = ours_us / n / 1000;
    state.counters["inotifywait_ms"] = reference_us / n / 1000;
    // The ratio of the sums equals the ratio of the averages, as both cover the same rounds. Below
    // 1 means our watcher started faster.
    state.counters["ratio"] = reference_us > 0 ? ours_us / reference_us : 0;
}
// Real time, because the child's work is not part of this process's CPU time.
BENCHMARK(BM_FsWatchStartAgainstInotifywait)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
