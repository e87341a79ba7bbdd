// Bridge round trip of a synchronous and an asynchronous no-op command, against a bare Unix-socket
// echo of the same frame: what the bridge, the main-loop hop and the dispatcher add to a call.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "lib/commands.h"
#include "platform/bridge.h"
#include "platform/bridge_client.h"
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

        platform::bridge::Options options;
        options.socket_path = folder_.path() / "bridge.sock";
        auto server = platform::bridge::Server::start(options);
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
    std::unique_ptr<platform::bridge::Server> server_;
};

void round_trips(benchmark::State& state, const char* command) {
    BridgeFixture fixture;
    auto client = platform::bridge::Client::connect(fixture.socket_path());
    if (!client || !client->attach("bench")) {
        state.SkipWithError("cannot attach to the bridge");
        return;
    }
    const nlohmann::json args = nlohmann::json::object();
    std::vector<double> micros;
    micros.reserve(CALLS);
    for (auto _ : state) {
        const auto start = Clock::now();
        auto answer = client->call(command, args);
        micros.push_back(bench::micros_since(start));
        if (!answer || !answer->ok) {
            state.SkipWithError("the call failed");
            return;
        }
    }
    bench::report_latency(state, std::move(micros));
}

void BM_BridgeSyncCall(benchmark::State& state) { round_trips(state, SYNC_COMMAND); }
void BM_BridgeAsyncCall(benchmark::State& state) { round_trips(state, ASYNC_COMMAND); }

// ---- The baseline: one echo server thread, the same frame size, no JSON and no dispatch ----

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

void BM_UnixSocketEcho(benchmark::State& state) {
    bench::TempFolder folder;
    const std::string path = (folder.path() / "echo.sock").string();
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0) {
        state.SkipWithError("cannot listen");
        return;
    }
    std::thread echo([listener] {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::string pending, line;
        while (read_line(fd, pending, line) && write_all(fd, line)) {
        }
        ::close(fd);
    });

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        state.SkipWithError("cannot connect");
        ::close(fd);
        ::shutdown(listener, SHUT_RDWR);
        ::close(listener);
        echo.join();
        return;
    }
    std::vector<double> micros;
    micros.reserve(CALLS);
    std::string pending, line;
    std::uint64_t id = 0;
    for (auto _ : state) {
        // The same frame the bridge call writes: id, a 20-character launch key, the name, args.
        const std::string frame = nlohmann::json{{"id", ++id},
                                                 {"key", "0123456789abcdefghij"},
                                                 {"cmd", SYNC_COMMAND},
                                                 {"args", nlohmann::json::object()}}
                                      .dump() +
                                  "\n";
        const auto start = Clock::now();
        if (!write_all(fd, frame) || !read_line(fd, pending, line)) {
            state.SkipWithError("echo failed");
            break;
        }
        micros.push_back(bench::micros_since(start));
    }
    ::close(fd);
    echo.join();
    ::close(listener);
    bench::report_latency(state, std::move(micros));
}

}  // namespace

BENCHMARK(BM_UnixSocketEcho)->Iterations(CALLS)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BridgeSyncCall)->Iterations(CALLS)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BridgeAsyncCall)->Iterations(CALLS)->UseRealTime()->Unit(benchmark::kMicrosecond);
