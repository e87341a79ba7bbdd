// Streaming through the transcript writer: 10 MB of 100-byte text pieces applied to one block,
// against appending the same bytes to a file with plain 2 KiB write(2) calls in the same run.
// Held text should cost about one log line per 2 KiB streamed, and the time should stay within a
// small factor of the plain writes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench_util.h"
#include "logging/logging.h"
#include "transcript/writer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each iteration streams one turn through the writer and then writes a plain file, both timed by
// hand in a fresh folder. The log the writer left is then read back, untimed, for its line count
// and size. The helpers set the benchmark's error themselves and answer false, so the caller only
// has to return. STREAMED sets the volume for both sides and is a multiple of PIECE, which makes
// exactly 100,000 pieces.
constexpr std::size_t STREAMED = 10'000'000;
constexpr std::size_t PIECE = 100;
constexpr double MB = 1'000'000.0;

// Every piece names the same block and is marked as a delta, so the text is sent as additions to
// one block.
transcript::wire::WireEvent piece_event(const std::string& text, bool final) {
    return transcript::wire::WireEvent{transcript::wire::BlockEvent{
        .block = "b1", .kind = transcript::wire::BlockKind::text, .text = text, .delta = true,
        .parent = std::nullopt, .final = final, .tool = std::nullopt}};
}

// Streams one turn; answers false (and sets the error) when the writer refuses anything.
bool stream_turn(benchmark::State& state, const std::filesystem::path& root) {
    // The two ids reappear in the log path that BM_TranscriptStreaming builds, so they have to
    // change together.
    auto writer = transcript::Writer::open(root, "0f1e2d3c4b5a6978", "bench-conversation", "0.0.0", 0);
    if (!writer) {
        state.SkipWithError(writer.error().text().c_str());
        return false;
    }
    // The turn is opened at time 0, before any piece, so that the block has a turn to belong to.
    auto opened = writer->apply(transcript::wire::WireEvent{transcript::wire::TurnOpenEvent{
                                    .provider = "claude", .model = std::nullopt, .session_id = std::nullopt,
                                    .replay = false, .timestamp = std::nullopt}},
                                0);
    if (!opened) {
        state.SkipWithError(opened.error().text().c_str());
        return false;
    }
    const std::string text(PIECE, 'x');
    // A made-up clock handed to `apply`; nothing sleeps. The pieces get times 1 to 100,000, so the
    // writer sees 100 seconds of streaming however fast the loop runs.
    std::uint64_t now = 0;
    for (std::size_t sent = 0; sent < STREAMED; sent += PIECE) {
        // One piece per millisecond, as a fast stream arrives.
        if (auto r = writer->apply(piece_event(text, false), ++now); !r) {
            state.SkipWithError(r.error().text().c_str());
            return false;
        }
    }
    // The closing piece adds no text and only marks the block final, at time 100,001. The writer
    // is destroyed on return, so that cost falls within the caller's timed span.
    if (auto r = writer->apply(piece_event("", true), ++now); !r) {
        state.SkipWithError(r.error().text().c_str());
        return false;
    }
    return true;
}

bool plain_writes(benchmark::State& state, const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        state.SkipWithError("open failed");
        return false;
    }
    const std::string chunk(2048, 'x');
    bool ok = true;
    // Whole chunks only: 4,883 writes make 10,000,384 bytes, 384 more than STREAMED. A short write
    // counts as a failure and ends the loop.
    for (std::size_t sent = 0; sent < STREAMED && ok; sent += chunk.size())
        ok = ::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
    ::close(fd);
    if (!ok) state.SkipWithError("write failed");
    return ok;
}

// Counts newline bytes, so a last line without one is not included. A file that cannot be opened
// gives 0.
std::size_t count_lines(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::size_t lines = 0;
    char buf[1 << 16];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    ::close(fd);
    return lines;
}

void BM_TranscriptStreaming(benchmark::State& state) {
    // Keeps log messages below the error level from adding to the writer's time.
    logging::set_max_level(logging::Level::error);
    double writer_us = 0, plain_us = 0, lines = 0, bytes = 0;
    for (auto _ : state) {
        // A new folder each time matters because the ids are fixed: in a shared folder the next
        // turn would meet the previous log, and its lines would be counted again.
        bench::TempFolder folder;
        auto start = Clock::now();
        if (!stream_turn(state, folder.path() / "workspaces")) return;
        writer_us += std::chrono::duration<double, std::micro>(Clock::now() - start).count();

        start = Clock::now();
        if (!plain_writes(state, folder.path() / "plain.bin")) return;
        plain_us += std::chrono::duration<double, std::micro>(Clock::now() - start).count();

        auto log = folder.path() / "workspaces" / "0f1e2d3c4b5a6978" / "conversations" / "bench-conversation" /
                   "transcript" / "log.jsonl";
        lines += static_cast<double>(count_lines(log));
        bytes += static_cast<double>(std::filesystem::file_size(log));
    }
    const double n = static_cast<double>(state.iterations());
    const double streamed_mb = static_cast<double>(STREAMED) / MB;
    // The yardstick: one line per 2 KiB comes to 1,000,000 / 2048, about 488 lines per MB. Far
    // more would mean that pieces are logged in smaller portions.
    state.counters["log_lines_per_MB"] = lines / n / streamed_mb;
    // Anything above 1,000,000 here is what the log's own format adds to the streamed text.
    state.counters["log_bytes_per_MB"] = bytes / n / streamed_mb;
    state.counters["writer_ms"] = writer_us / n / 1000.0;
    state.counters["plain_write_ms"] = plain_us / n / 1000.0;
    state.counters["ratio_to_plain_writes"] = plain_us > 0 ? writer_us / plain_us : 0;
}

// Real time includes waiting on the disk, which CPU time would leave out.
BENCHMARK(BM_TranscriptStreaming)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
