// The built app's bridge beside three clients that flood it with `watched_home` calls, against the
// same client alone in the same run: an attach, a `watched_home` call and a call whose line is
// 300 MiB, timed by a client of this process, each alone and then beside three flooders that read
// their answers (argument 0) or beside three that never read (argument 1). The counters: the
// medians alone and beside, `ratio` (beside over alone; goals: the attach and the long line at most
// 5, a call at most 20), and `rss_after_ratio`, the app's resident size 5 s after the flooders
// left over its size before the flood (goal: at most 1.5).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <map>
#include <benchmark/benchmark.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "bridge/client.h"
#include "bridge/wire.h"
#include "process/process.h"

namespace {
namespace bridge_flood_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::size_t LONG_LINE = std::size_t{300} << 20;

// The built app on folders of its own, with its bridge answering.
class App {
public:
    App() {
        for (const char* sub : {"home", "data", "cache", "config", "run"}) fs::create_directories(folder_.path() / sub);
        fs::permissions(folder_.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
        env_ = {{"HOME", (folder_.path() / "home").string()},
                {"XDG_DATA_HOME", (folder_.path() / "data").string()},
                {"XDG_CACHE_HOME", (folder_.path() / "cache").string()},
                {"XDG_CONFIG_HOME", (folder_.path() / "config").string()},
                {"XDG_RUNTIME_DIR", (folder_.path() / "run").string()}};
        process::Options options;
        options.argv = {TOLVANE_BINARY};
        options.env_set = env_;
        options.stdout_mode = process::Stdio::null;
        options.stderr_mode = process::Stdio::null;
        auto child = process::start(options);
        if (!child) throw std::runtime_error(child.error());
        child_ = std::move(child).value();
        socket_ = folder_.path() / "run" / "tolvane" / "bridge.sock";
        for (int tries = 0; tries < 2000; ++tries) {
            if (auto c = bridge::Client::connect(socket_); c && c->attach("main")) return;
            std::this_thread::sleep_for(10ms);
        }
        throw std::runtime_error("the app's bridge did not answer");
    }
    ~App() {
        (void)child_.kill(SIGTERM);
        (void)child_.wait(std::chrono::milliseconds(20000));
    }
    const fs::path& socket() const { return socket_; }
    std::uint64_t resident() const {
        std::ifstream status("/proc/" + std::to_string(child_.pid()) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
        return 0;
    }

private:
    bench::TempFolder folder_;
    std::map<std::string, std::string> env_;
    fs::path socket_;
    process::Child child_;
};

// A client sending `watched_home` calls as fast as its socket takes them; one that reads reads
// every answer on a thread of its own, one that never reads never does.
class Flooder {
public:
    Flooder(const fs::path& socket, bool reads) {
        auto connected = bridge::wire::connect_to(socket);
        if (!connected) throw std::runtime_error(connected.error().text());
        fd_ = *connected;
        if (!bridge::wire::send_all(fd_, "{\"attach\":\"main\"}\n")) throw std::runtime_error("cannot attach");
        std::string in;
        char chunk[4096];
        while (in.find('\n') == std::string::npos) {
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) throw std::runtime_error("the attach was not answered");
            in.append(chunk, static_cast<std::size_t>(n));
        }
        const std::string key = json::parse(in.substr(0, in.find('\n')))["key"];
        for (int i = 0; i < 1000; ++i)
            calls_ += "{\"id\":" + std::to_string(i + 1) + ",\"key\":\"" + key + "\",\"cmd\":\"watched_home\",\"args\":{}}\n";
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        sender_ = std::thread([this] { send_on(); });
        if (reads) reader_ = std::thread([this] { read_on(); });
    }
    // How long its socket has taken nothing.
    Clock::duration stalled() const { return Clock::now().time_since_epoch() - Clock::duration(last_taken_.load()); }
    ~Flooder() {
        stop_ = true;
        sender_.join();
        if (reader_.joinable()) reader_.join();
        ::close(fd_);
    }

private:
    void send_on() {
        std::size_t at = 0;
        while (!stop_) {
            const ssize_t n = ::send(fd_, calls_.data() + at, calls_.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                at = (at + static_cast<std::size_t>(n)) % calls_.size();
                last_taken_ = Clock::now().time_since_epoch().count();
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
            pollfd room{fd_, POLLOUT, 0};
            ::poll(&room, 1, 100);
        }
    }
    void read_on() {
        char chunk[64 * 1024];
        while (!stop_) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
        }
    }

    int fd_ = -1;
    std::string calls_;
    std::atomic<bool> stop_{false};
    std::atomic<Clock::rep> last_taken_{Clock::now().time_since_epoch().count()};
    std::thread sender_, reader_;
};

enum class Measure { attach, call, long_line };

// One timed act of the measured client, in microseconds; absent when it failed.
std::optional<double> act(const App& app, Measure measure, const std::string& long_args) {
    if (measure == Measure::attach) {
        const auto start = Clock::now();
        auto c = bridge::Client::connect(app.socket());
        if (!c || !c->attach("main")) return std::nullopt;
        return bench::micros_since(start);
    }
    auto c = bridge::Client::connect(app.socket());
    if (!c || !c->attach("main")) return std::nullopt;
    if (measure == Measure::call) {
        const auto start = Clock::now();
        auto answer = c->call("watched_home", json::object(), 60s);
        if (!answer || !answer->ok) return std::nullopt;
        return bench::micros_since(start);
    }
    const std::string line = "{\"id\":1,\"key\":\"" + c->key() + "\",\"cmd\":\"watched_home\",\"args\":" + long_args + "}\n";
    const auto start = Clock::now();
    if (!c->send_raw(line)) return std::nullopt;
    auto frame = c->read_frame(std::chrono::minutes(10));
    if (!frame || !frame->contains("ok")) return std::nullopt;
    return bench::micros_since(start);
}

bool time_acts(const App& app, Measure measure, const std::string& long_args, int count, std::vector<double>& micros) {
    for (int i = 0; i < count; ++i) {
        auto t = act(app, measure, long_args);
        if (!t) return false;
        micros.push_back(*t);
    }
    return true;
}

// Rounds of acts alone and acts beside a flood, in turn, so a change in the machine's other load
// meets both sides: the medians of each side over all rounds, and their ratio.
void beside_flooders(benchmark::State& state, Measure measure) {
    const bool flooders_read = state.range(0) == 0;
    const int rounds = measure == Measure::long_line ? 3 : 5;
    const int acts = measure == Measure::long_line ? 1 : 40;
    const std::string long_args =
        measure == Measure::long_line ? "{\"pad\":\"" + std::string(LONG_LINE, 'p') + "\"}" : std::string();
    App app;
    std::vector<double> alone, beside;
    for (auto _ : state) {
        std::uint64_t before = 0;
        for (int round = 0; round < rounds; ++round) {
            if (!time_acts(app, measure, long_args, acts, alone)) return state.SkipWithError("alone: an act failed");
            if (round == 0) {
                std::this_thread::sleep_for(1s);  // memory given back after the acts
                before = app.resident();
            }
            std::vector<std::unique_ptr<Flooder>> flooders;
            for (int i = 0; i < 3; ++i) flooders.push_back(std::make_unique<Flooder>(app.socket(), flooders_read));
            // The flood is under way: for 2 s, and those that never read are paused (their sockets
            // have taken nothing for a second) and the memory given back once they were.
            std::this_thread::sleep_for(2s);
            for (auto until = Clock::now() + 30s; !flooders_read && Clock::now() < until;) {
                if (std::all_of(flooders.begin(), flooders.end(), [](auto& f) { return f->stalled() > 1s; })) break;
                std::this_thread::sleep_for(100ms);
            }
            if (!time_acts(app, measure, long_args, acts, beside)) return state.SkipWithError("beside: an act failed");
        }
        std::this_thread::sleep_for(5s);
        state.counters["rss_before_MB"] = static_cast<double>(before) / 1e6;
        state.counters["rss_after_ratio"] =
            before > 0 ? static_cast<double>(app.resident()) / static_cast<double>(before) : 0;
    }
    const double alone_us = bench::PairedRounds::median(alone), beside_us = bench::PairedRounds::median(beside);
    state.counters["alone_us"] = alone_us;
    state.counters["beside_us"] = beside_us;
    state.counters["ratio"] = alone_us > 0 ? beside_us / alone_us : 0;
}

void BM_BridgeAttachBesideFlooders(benchmark::State& state) { beside_flooders(state, Measure::attach); }
void BM_BridgeCallBesideFlooders(benchmark::State& state) { beside_flooders(state, Measure::call); }
void BM_BridgeLongLineBesideFlooders(benchmark::State& state) { beside_flooders(state, Measure::long_line); }

}  // namespace bridge_flood_bench
}  // namespace

// Argument 0: flooders that read their answers; 1: flooders that never read.
BENCHMARK(bridge_flood_bench::BM_BridgeAttachBesideFlooders)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bridge_flood_bench::BM_BridgeCallBesideFlooders)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bridge_flood_bench::BM_BridgeLongLineBesideFlooders)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
