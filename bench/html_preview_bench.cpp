// What the preview scheme costs over reading the same bytes: a 16 MiB range and a whole 256 MiB
// file through the handler (workspace check, pool hand-off, response assembly), against `pread`
// of the same span from an open descriptor, alternated in one run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "html_preview/html_preview.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "platform/calls.h"

namespace {

// Writes a patterned file into a temporary folder and registers that folder with the app state as
// the workspace of window "main". Each round then times one request through the preview handler
// and one plain read of the same span. The handler answers through a callback, which a promise
// turns into a blocking wait, so both sides can be timed as ordinary calls. The app state is set
// up before the first request and cleared after the loop.
constexpr std::size_t PREVIEW_BENCH_FILE = 268'435'456;

// Writes 256 chunks of 1 MiB. PREVIEW_BENCH_FILE has to stay a multiple of the chunk size, or the
// last chunk would make the file longer than the size the benchmark expects. A short write counts
// as a failure.
bool write_preview_bench_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::vector<char> chunk(1 << 20);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31);
    bool ok = true;
    for (std::size_t done = 0; ok && done < PREVIEW_BENCH_FILE; done += chunk.size()) {
        ok = ::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
    }
    // `close` stands first so the descriptor is released even when a write failed.
    return ::close(fd) == 0 && ok;
}

// Sends one request and blocks until the responder is called. The handler must answer exactly
// once, since a second `set_value` would throw. The promise is shared with the callback, so it
// stays alive while another thread is still finishing `set_value` after the wait has returned.
platform::SchemeResponse preview_bench_fetch(const std::string& url, const platform::Headers& headers) {
    platform::SchemeRequest request;
    request.url = url;
    request.headers = headers;
    auto answer = std::make_shared<std::promise<platform::SchemeResponse>>();
    auto done = answer->get_future();
    html_preview::handle_request(std::move(request), platform::SchemeResponder([answer](platform::SchemeResponse r) {
                                     answer->set_value(std::move(r));
                                 }));
    return done.get();
}

// Returns the number of bytes read, which is below `count` on an error or at the end of the file.
// The loop is needed because one `pread` may deliver less than asked. Opening the file and
// zero-filling the buffer are part of the time the caller measures.
std::size_t preview_bench_pread(const std::filesystem::path& path, std::size_t count) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::vector<std::uint8_t> bytes(count);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(fd, bytes.data() + done, count - done, static_cast<off_t>(done));
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    benchmark::DoNotOptimize(bytes.data());
    return done;
}

// Arg 0: the 16 MiB range "bytes=0-"; arg 1: the whole 256 MiB file.
void BM_PreviewServeToPreadRatio(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    bench::TempFolder folder;
    // Resolves symbolic links in the temporary path, so the workspace folder and the file inside
    // it share one real path.
    const std::filesystem::path root = std::filesystem::canonical(folder.path());
    const std::filesystem::path file = root / "video.mp4";
    if (!write_preview_bench_file(file)) {
        state.SkipWithError("cannot write the file");
        return;
    }
    auto app = std::make_shared<tolvane::AppState>();
    tolvane::managed::manage(app);
    app->windows.with([&](auto& windows) { windows["main"].workspace_folder = root; });
    const bool ranged = state.range(0) == 0;
    const platform::Headers headers = ranged ? platform::Headers{{"Range", "bytes=0-"}} : platform::Headers{};
    // "bytes=0-" names no end, so the answer is expected to stop at RANGE_LIMIT, and the plain
    // read covers the same length.
    const std::size_t expected = ranged ? html_preview::RANGE_LIMIT : PREVIEW_BENCH_FILE;
    const std::string url = html_preview::build_url(file);
    double serve_us = 0, pread_us = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        const auto response = preview_bench_fetch(url, headers);
        serve_us += bench::micros_since(start);
        start = Clock::now();
        const std::size_t read = preview_bench_pread(file, expected);
        pread_us += bench::micros_since(start);
        // Leaves the loop with `break`, not `return`, so the app state is still cleared below.
        if (response.body.size() != expected || read != expected) {
            state.SkipWithError("short answer");
            break;
        }
    }
    bench::report_ratio(state, "serve_us", serve_us, "pread_us", pread_us);
    tolvane::managed::clear();
}

// Wall time is needed because the main thread spends the request waiting for another thread's
// answer, which its own CPU time would miss.
BENCHMARK(BM_PreviewServeToPreadRatio)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
