// Bridge round trip of a synchronous and an asynchronous no-op command, against a bare Unix-socket
// echo of the same frame: what the bridge, the main-loop hop and the dispatcher add to a call.
// Each bridge benchmark first times as many echo round trips, then its calls, and reports the
// median and p99 of both and their ratios from that one run. Goals: a synchronous call at most 2.0
// times the echo's median and 3.0 times its p99, an asynchronous one at most 2.5 and 5.0.
// (Alternating echo and call was tried: the echo right after a call mostly lands on a warm core,
// 6-9 us against 50-70 us, so its ratio measured the scheduler, not the bridge.)
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "bridge/bridge.h"
#include "bridge/client.h"
#include "commands/commands.h"
#include "platform/loop.h"
#include "platform/windows.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int CALLS = 1000;
// Table names of the right kinds; their real handlers are not registered in the benchmark.
constexpr const char* SYNC_COMMAND = "get_preferences";
constexpr const char* ASYNC_COMMAND = "get_git_branch";

// The core's side for one benchmark: no-op handlers, the main loop on its own thread with one
// window, and a bridge server on a private socket.
class BridgeFixture {
public:
    BridgeFixture() {
        auto commands = std::make_shared<tolvane::Commands>();
        commands->add(SYNC_COMMAND, [](tolvane::Invocation&) -> tolvane::CommandResult { return nlohmann::json(); });
        commands->add(ASYNC_COMMAND, [](tolvane::Invocation&) -> tolvane::CommandResult { return nlohmann::json(); });
        tolvane::install_dispatcher(commands);

        std::promise<void> ready;
        auto ready_future = ready.get_future();
        loop_ = std::thread([&ready] {
            platform::LoopHooks hooks;
            hooks.setup = [&ready]() -> tolvane::Status {
                platform::WindowConfig window;
                window.label = "bench";
                auto s = platform::create_window(window);
                ready.set_value();
                return s;
            };
            platform::run_loop(std::move(hooks));
        });
        ready_future.wait();

        bridge::Options options;
        options.socket_path = folder_.path() / "bridge.sock";
        auto server = bridge::Server::start(options);
        if (!server) throw std::runtime_error("bridge: " + server.error());
        server_ = std::move(server).value();
    }
    ~BridgeFixture() {
        if (server_) server_->stop();
        platform::exit(0);
        loop_.join();
    }
    const std::filesystem::path& socket_path() const { return server_->socket_path(); }

private:
    bench::TempFolder folder_;
    std::thread loop_;
    std::unique_ptr<bridge::Server> server_;
};

// ---- The yardstick: one echo server thread, the same frame size, no JSON and no dispatch ----

bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads up to and including the next newline into `line`; `pending` keeps what came after it.
bool read_line(int fd, std::string& pending, std::string& line) {
    char buf[4096];
    for (;;) {
        if (auto nl = pending.find('\n'); nl != std::string::npos) {
            line = pending.substr(0, nl + 1);
            pending.erase(0, nl + 1);
            return true;
        }
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        pending.append(buf, static_cast<std::size_t>(n));
    }
}

// An echo server on a private socket with one connected client.
class Echo {
public:
    Echo() {
        const std::string path = (folder_.path() / "echo.sock").string();
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 1) != 0)
            return;
        server_ = std::thread([listener = listener_] {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::string pending, line;
            while (read_line(fd, pending, line) && write_all(fd, line)) {
            }
            ::close(fd);
        });
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Echo() {
        if (fd_ >= 0) ::close(fd_);
        if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
        if (server_.joinable()) server_.join();
        if (listener_ >= 0) ::close(listener_);
    }
    bool connected() const { return fd_ >= 0; }
    // One round trip of the frame a bridge call writes: id, a 20-character launch key, the
    // name, args. Its time in microseconds, or absent when the echo failed.
    std::optional<double> round_trip() {
        const std::string frame = nlohmann::json{{"id", ++id_},
                                                 {"key", "0123456789abcdefghij"},
                                                 {"cmd", SYNC_COMMAND},
                                                 {"args", nlohmann::json::object()}}
                                      .dump() +
                                  "\n";
        const auto start = Clock::now();
        if (!write_all(fd_, frame) || !read_line(fd_, pending_, line_)) return std::nullopt;
        return bench::micros_since(start);
    }

private:
    bench::TempFolder folder_;
    int listener_ = -1;
    int fd_ = -1;
    std::thread server_;
    std::string pending_, line_;
    std::uint64_t id_ = 0;
};

double percentile(std::vector<double> micros, double q) {
    if (micros.empty()) return 0;
    std::sort(micros.begin(), micros.end());
    std::size_t i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(micros.size())));
    return micros[std::min(micros.size() - 1, i == 0 ? 0 : i - 1)];
}

void round_trips(benchmark::State& state, const char* command) {
    BridgeFixture fixture;
    Echo echo;
    auto client = bridge::Client::connect(fixture.socket_path());
    if (!client || !client->attach("bench") || !echo.connected()) {
        state.SkipWithError("cannot attach to the bridge or reach the echo");
        return;
    }
    std::vector<double> micros, echo_micros;
    micros.reserve(CALLS);
    echo_micros.reserve(CALLS);
    for (int i = 0; i < CALLS; ++i) {
        auto echoed = echo.round_trip();
        if (!echoed) {
            state.SkipWithError("echo failed");
            return;
        }
        echo_micros.push_back(*echoed);
    }
    const nlohmann::json args = nlohmann::json::object();
    for (auto _ : state) {
        const auto start = Clock::now();
        auto answer = client->call(command, args);
        micros.push_back(bench::micros_since(start));
        if (!answer || !answer->ok) {
            state.SkipWithError("the call failed");
            return;
        }
    }
    const double median = percentile(micros, 0.5), p99 = percentile(micros, 0.99);
    const double echo_median = percentile(echo_micros, 0.5), echo_p99 = percentile(echo_micros, 0.99);
    state.counters["median_us"] = median;
    state.counters["p99_us"] = p99;
    state.counters["echo_median_us"] = echo_median;
    state.counters["echo_p99_us"] = echo_p99;
    state.counters["median_ratio"] = echo_median > 0 ? median / echo_median : 0;
    state.counters["p99_ratio"] = echo_p99 > 0 ? p99 / echo_p99 : 0;
}

void BM_BridgeSyncCall(benchmark::State& state) { round_trips(state, SYNC_COMMAND); }
void BM_BridgeAsyncCall(benchmark::State& state) { round_trips(state, ASYNC_COMMAND); }

void BM_UnixSocketEcho(benchmark::State& state) {
    Echo echo;
    if (!echo.connected()) {
        state.SkipWithError("cannot reach the echo");
        return;
    }
    std::vector<double> micros;
    micros.reserve(CALLS);
    for (auto _ : state) {
        auto echoed = echo.round_trip();
        if (!echoed) {
            state.SkipWithError("echo failed");
            return;
        }
        micros.push_back(*echoed);
    }
    bench::report_latency(state, std::move(micros));
}

}  // namespace

BENCHMARK(BM_UnixSocketEcho)->Iterations(CALLS)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BridgeSyncCall)->Iterations(CALLS)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BridgeAsyncCall)->Iterations(CALLS)->UseRealTime()->Unit(benchmark::kMicrosecond);
