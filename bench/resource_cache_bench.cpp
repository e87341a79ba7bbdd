// A fresh image-cache hit through the tolvanecache handler (parse, entry lock, freshness check,
// read, hand-over from a pool task) against reading the same entry file directly, in alternation.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "bench_util.h"
#include "resource_cache/resource_cache.h"

namespace {

// The yardstick: one open, the size, and reads into a buffer of that size.
std::string read_entry_directly(const std::filesystem::path& path) {
    std::string bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    struct stat st {};
    // If the size can't be read, the buffer stays empty, the loop below never runs and the caller
    // sees a length of 0.
    if (::fstat(fd, &st) == 0) bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        // One read may return fewer bytes than asked, so each call continues at `done`; 0 (end of
        // file) or an error ends the loop.
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Drops the unread tail, so a read that stopped early shows as a short length instead of
    // padding zeros.
    bytes.resize(done);
    return bytes;
}

std::size_t fetch_through_handler(const std::string& url) {
    // The lambda and this function share the promise, so it lives until the answer is set,
    // whichever thread sets it.
    auto answer = std::make_shared<std::promise<platform::SchemeResponse>>();
    platform::SchemeRequest request;
    request.url = url;
    resource_cache::handle_request(request, platform::SchemeResponder([answer](platform::SchemeResponse r) {
                                       answer->set_value(std::move(r));
                                   }));
    // Blocks until the responder is called, so the caller's timing includes the hand-over between
    // threads. Any status but 200 counts as 0 bytes, which fails the caller's length check.
    const auto response = answer->get_future().get();
    return response.status == 200 ? response.body.size() : 0;
}

void BM_ResourceCacheHitRatio(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    bench::TempFolder data;
    std::optional<std::string> saved;
    // Copied before `setenv`, which may invalidate the pointer from `getenv`; an empty optional
    // means the variable was unset.
    if (const char* old = ::getenv("XDG_DATA_HOME")) saved = old;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);

    const std::string image_url = "https://images.example/catalog/a.png";
    const auto entry = resource_cache::entry_path(data.path() / "com.tolvane.desktop" / "machine" / "cache",
                                                  "templates", resource_cache::Side::files, image_url);
    const std::string body(static_cast<std::size_t>(state.range(0)), 'x');
    if (auto kept = resource_cache::keep(*entry, "image/png\n" + body); !kept) {
        state.SkipWithError(kept.error().c_str());
        return;
    }
    // Percent-decoded, the path is `templates/` followed by `image_url`, the same pair that
    // `entry_path` got above; a different spelling would name another entry.
    const std::string scheme_url = "tolvanecache://localhost/templates%2Fhttps%3A%2F%2Fimages.example%2Fcatalog%2Fa.png";

    double handler_us = 0, direct_us = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        const std::size_t served = fetch_through_handler(scheme_url);
        handler_us += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        start = Clock::now();
        const std::string direct = read_entry_directly(*entry);
        direct_us += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        // The file holds the type line before the body: "image/png" and its newline are 10 bytes,
        // so a 65536-byte body makes a 65546-byte file, while the handler serves the body alone.
        if (served != body.size() || direct.size() != body.size() + 10) {
            state.SkipWithError("the entry was not served whole");
            break;
        }
        benchmark::DoNotOptimize(direct);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["handler_us"] = handler_us / n;
    state.counters["direct_us"] = direct_us / n;
    state.counters["ratio"] = direct_us > 0 ? handler_us / direct_us : 0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));

    if (saved) {
        ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
}

// Bodies of 65536 and 1048576 bytes. Real time is used because the main thread's CPU time would
// miss work done on a pool thread.
BENCHMARK(BM_ResourceCacheHitRatio)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
