// The bug-report form's log read on a 1 GiB log (sparse but for its last 512 KiB of text) against
// `tail -c 262144` of the same file: both move to the tail and read only it, so the ratio shows
// the cost of listing the folder, picking the newest log and decoding the text, and that the size
// of the log does not matter.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench_util.h"
#include "bug_report/bug_report.h"
#include "process/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr off_t LOG_SIZE = off_t(1) << 30;

// A 1 GiB "app.log" whose last 512 KiB are log lines; the rest is a hole, so nothing is written
// for it.
bool make_log(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string lines;
    for (int i = 0; lines.size() < (512u << 10); ++i)
        lines += "2026-01-01T00:00:00.000Z INFO tolvane_desktop_lib: [boot] line " + std::to_string(i) + "\n";
    lines.resize(512u << 10);
    const bool ok = ::ftruncate(fd, LOG_SIZE - off_t(lines.size())) == 0 &&
                    ::pwrite(fd, lines.data(), lines.size(), LOG_SIZE - off_t(lines.size())) == ssize_t(lines.size());
    ::close(fd);
    return ok;
}

void BM_BugReportLogTailAgainstTail(benchmark::State& state) {
    bench::TempFolder tmp;
    const fs::path log = tmp.path() / "app.log";
    if (!make_log(log)) {
        state.SkipWithError("could not make the log");
        return;
    }
    double read_us = 0, tail_us = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto text = bug_report::read_logs_in(tmp.path());
        read_us += bench::micros_since(start);

        start = Clock::now();
        auto tail = process::run({.argv = {"tail", "-c", "262144", log.string()}}, std::chrono::minutes(1));
        tail_us += bench::micros_since(start);
        if (!text.ok() || !tail.ok() || !tail->status.success() || text->size() != tail->out.size()) {
            state.SkipWithError("the read or tail failed, or they disagree");
            return;
        }
        bytes = text->size();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    bench::report_ratio(state, "read_us", read_us, "tail_us", tail_us);
}
BENCHMARK(BM_BugReportLogTailAgainstTail)->Iterations(20)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
