// Windows a person sees, measured on the display of the run (`xvfb-run -a -s "-screen 0
// 1920x1080x24" dbus-run-session -- build/bench/tolvane_bench --benchmark_filter=Shown`); without
// a display each benchmark skips with the reason. Each against a yardstick in the same run:
// - BM_ShownWindowOpen: `create_window` through the bridge to the window's page load finished (the
//   core's debug line), against the benchmark's own minimal GTK and WebKit program
//   (bench/webview_yardstick) opening one window on the same page, in alternating rounds; goal:
//   `ratio` at most 1.2.
// - BM_ShownInvokeAgainstAsset: `invoke('zoom_level')` from the page against the same page's
//   `fetch` of a small asset of the app's scheme past the cache, taken in turns in the page; goal:
//   `ratio` at most 1.5.
// - BM_ShownCoreMemory: the core's resident memory with five windows shown against the core
//   headless with five window records (reported; the web and network processes are WebKit's and
//   reported apart, `webkit_mb`).
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "bridge/client.h"
#include "process/process.h"

namespace {
namespace shown_windows_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nlohmann::json;

// A DISPLAY that is unset and one set to an empty string both count as no display. Only the
// variable is read, no connection is tried, so a name that leads nowhere still passes here and
// shows up later as a failed start or load.
bool display_named() {
    const char* display = std::getenv("DISPLAY");
    return display && *display;
}

// The lines a child writes on standard output, each with the time it arrived, read on a thread.
class Lines {
public:
    // The thread starts in the initializer list and reads until the stream ends, so the child can
    // keep writing while nobody waits for a line.
    explicit Lines(int fd) : fd_(fd), reader_([this] { read(); }) {}
    ~Lines() {
        ::close(fd_);
        reader_.join();
    }
    // The index of the first line from `from` on that holds `text`, once it came; -1 after `limit`.
    long wait_for(const std::string& text, std::size_t from, std::chrono::milliseconds limit,
                  Clock::time_point* at = nullptr) {
        std::unique_lock<std::mutex> l(mutex_);
        // The deadline is fixed once for the whole search, so a child that keeps logging other
        // lines cannot stretch the wait past `limit`.
        const auto deadline = Clock::now() + limit;
        for (std::size_t i = from;; ++i) {
            // Stored lines are searched before `ended_` is looked at, so a match that came just
            // before the stream closed is still found. With 3 lines stored and `from` 3, the loop
            // waits for the fourth. It rechecks the size after each wakeup, since a wakeup need
            // not mean a new line.
            while (i >= lines_.size()) {
                if (ended_ || cv_.wait_until(l, deadline) == std::cv_status::timeout) return -1;
            }
            if (lines_[i].first.find(text) != std::string::npos) {
                if (at) *at = lines_[i].second;
                return static_cast<long>(i);
            }
        }
    }
    // Callers take this count before they start an action and pass it as `from`, so that an equal
    // line from an earlier action cannot satisfy the wait.
    std::size_t count() {
        std::lock_guard<std::mutex> l(mutex_);
        return lines_.size();
    }

private:
    void read() {
        std::string pending;
        char chunk[65536];
        for (ssize_t n; (n = ::read(fd_, chunk, sizeof chunk)) > 0;) {
            // One time is taken per chunk, before the lock, so waiting for the mutex does not make
            // the lines look later. Lines completed by the same chunk share it.
            const auto now = Clock::now();
            pending.append(chunk, static_cast<std::size_t>(n));
            std::lock_guard<std::mutex> l(mutex_);
            // A chunk may end in mid line, and the rest stays in `pending`: "a\nb" followed by
            // "c\n" gives the lines "a" and "bc", the second with the time of the second chunk. A
            // last piece without a newline is never stored.
            for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                lines_.emplace_back(pending.substr(0, nl), now);
                pending.erase(0, nl + 1);
            }
            cv_.notify_all();
        }
        std::lock_guard<std::mutex> l(mutex_);
        // Set under the mutex and then announced, so a waiter gives up at once when the child
        // closes its output instead of sitting out its limit.
        ended_ = true;
        cv_.notify_all();
    }

    // Owned by this object, which closes it in the destructor.
    int fd_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, Clock::time_point>> lines_;
    bool ended_ = false;
    // Declared last because members are built in this order: the thread uses the mutex, the
    // condition variable and the list as soon as it starts.
    std::thread reader_;
};

// Resident memory in bytes, or 0 when the process is gone or has no such line. The kernel gives
// the figure in kB, and the parse skips the blanks before the number and stops at the unit:
// "VmRSS:  2048 kB" becomes 2048 * 1024 = 2097152.
std::uint64_t resident_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// Every process below `root`, by the parents /proc tells.
std::vector<pid_t> descendants(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> parents;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Only the entries named by digits alone are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The second field of stat is the program's name in parentheses, which may itself hold
        // spaces and parentheses, so the fields are counted from the last ')'. After it come the
        // state and then the parent's pid. A process that ended since the listing leaves empty
        // text and is passed over.
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        pid_t ppid = 0;
        char state = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2)
            parents.emplace_back(std::stoi(name), ppid);
    }
    std::vector<pid_t> found{root};
    // The list grows while it is walked, which is why it goes by index: with root 10, 11 a child
    // of 10 and 12 a child of 11, it becomes 10, 11, 12. The root is removed at the end, as
    // callers count it apart.
    for (std::size_t i = 0; i < found.size(); ++i)
        for (const auto& [pid, ppid] : parents)
            if (ppid == found[i]) found.push_back(pid);
    found.erase(found.begin());
    return found;
}

// The built app on folders of its own, shown (or headless), its debug log read as it comes.
class App {
public:
    // Builds the folders, starts the app in them, then waits for the bridge and, when shown, for
    // the first page. A constructed App is therefore ready for calls; each failure on the way
    // throws.
    explicit App(bool headless) {
        for (const char* sub : {"home", "data/com.tolvane.desktop/machine", "cache", "config", "run"})
            fs::create_directories(folder_.path() / sub);
        // The XDG rules ask that the runtime folder be open to its owner alone.
        fs::permissions(folder_.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
        std::ofstream(folder_.path() / "data/com.tolvane.desktop/machine/install.json")
            << R"({"version":1,"account":"bench","windows":[],"update":{}})";
        process::Options options;
        options.argv = {TOLVANE_BINARY};
        if (headless) options.argv.push_back("--headless");
        // Home and the XDG folders all point into the temporary folder, keeping the run apart from
        // the user's own data. The debug level matters to more than reading the log: `loaded`
        // waits for a line written at that level.
        options.env_set = {{"HOME", (folder_.path() / "home").string()},
                           {"XDG_DATA_HOME", (folder_.path() / "data").string()},
                           {"XDG_CACHE_HOME", (folder_.path() / "cache").string()},
                           {"XDG_CONFIG_HOME", (folder_.path() / "config").string()},
                           {"XDG_RUNTIME_DIR", (folder_.path() / "run").string()},
                           {"TOLVANE_LOG", "debug"}};
        options.stderr_mode = process::Stdio::null;
        auto child = process::start(options);
        if (!child) throw std::runtime_error(child.error());
        child_ = std::move(child).value();
        lines_ = std::make_unique<Lines>(child_.take_stdout());
        const fs::path socket = folder_.path() / "run" / "tolvane" / "bridge.sock";
        // The socket appears some time after the start, so connecting is retried every 10 ms, with
        // 30 seconds of sleeping in all before giving up. A client counts only once it has also
        // attached to `main`.
        for (int tries = 0; tries < 3000; ++tries) {
            if (auto c = bridge::Client::connect(socket); c && c->attach("main")) {
                client_.emplace(std::move(*c));
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        if (!client_) throw std::runtime_error("the app's bridge did not answer");
        if (!headless && !loaded("main", 0)) throw std::runtime_error("the first window's page did not load");
    }
    ~App() {
        // The connection is dropped before the app is asked to end, and the wait gives it up to 20
        // seconds to do so.
        client_.reset();
        (void)child_.kill(SIGTERM);
        (void)child_.wait(20000ms);
    }
    bridge::Client& client() { return *client_; }
    Lines& lines() { return *lines_; }
    pid_t pid() const { return child_.pid(); }
    // Whether the window's page finished a load in a line from `from` on.
    bool loaded(const std::string& label, std::size_t from, Clock::time_point* at = nullptr) {
        // The words on both sides of the label keep it from matching a longer label that begins
        // the same way.
        return lines_->wait_for("window " + label + " finished loading", from, 60s, at) >= 0;
    }
    // Answers the new window's label, which `loaded` and `close` take. The answer is not taken as
    // a sign that the page has loaded.
    std::string create_window() {
        auto made = client_->call("create_window", json::object(), 60s);
        if (!made || !made->ok || !made->value.is_string()) throw std::runtime_error("create_window failed");
        return made->value.get<std::string>();
    }
    void close(const std::string& label) {
        // Closing goes through a second client attached under the window's label, so `client_`
        // stays attached to `main` for later calls. A failure to close is ignored.
        auto other = bridge::Client::connect(folder_.path() / "run" / "tolvane" / "bridge.sock");
        if (other && other->attach(label)) (void)other->close_window(20s);
    }

private:
    // Declared first, so it is destroyed last, after the client, the line reader and the child
    // that use it.
    bench::TempFolder folder_;
    process::Child child_;
    std::unique_ptr<Lines> lines_;
    std::optional<bridge::Client> client_;
};

// The yardstick program of this benchmark's own.
class Yardstick {
public:
    Yardstick() {
        process::Options options;
        options.argv = {TOLVANE_WEBVIEW_YARDSTICK, TOLVANE_UI_FOLDER};
        options.stdin_mode = process::Stdio::pipe;
        options.stderr_mode = process::Stdio::null;
        auto child = process::start(options);
        if (!child) throw std::runtime_error(child.error());
        child_ = std::move(child).value();
        lines_ = std::make_unique<Lines>(child_.take_stdout());
        // Waiting for this line keeps the program's own start out of the first timed opening.
        if (lines_->wait_for("ready", 0, 30s) < 0) throw std::runtime_error("the yardstick did not start");
    }
    ~Yardstick() {
        // The end of its input is the request to quit; the program is killed only if it has not
        // ended within 10 seconds.
        child_.close_stdin();
        if (!child_.wait(10000ms)) (void)child_.kill(SIGKILL);
    }
    bool open() {
        // Counted before the command is sent, since each opening is answered by the same word and
        // an older one would match.
        const std::size_t from = lines_->count();
        say("open\n");
        return lines_->wait_for("finished", from, 60s) >= 0;
    }
    void close() { say("close\n"); }

private:
    // The commands are a few bytes long, so a partial write is treated like a failed one: the
    // program is taken to be gone.
    void say(const char* line) {
        const std::size_t n = std::strlen(line);
        if (::write(child_.stdin_fd(), line, n) != static_cast<ssize_t>(n)) throw std::runtime_error("the yardstick went");
    }
    process::Child child_;
    std::unique_ptr<Lines> lines_;
};

void BM_ShownWindowOpen(benchmark::State& state) {
    if (!display_named()) return state.SkipWithError("no display: run under xvfb-run");
    try {
        // A failed start of either program throws from its constructor and ends as a skip with
        // that message.
        App app(false);
        Yardstick yardstick;
        bench::PairedRounds rounds;
        // An untimed round of each side: the first web process of a kind is slower to come.
        const std::string warm = app.create_window();
        if (!app.loaded(warm, 0)) return state.SkipWithError("a window's page did not load");
        app.close(warm);
        yardstick.open();
        yardstick.close();
        for (auto _ : state) {
            for (int round = 0; round < 6; ++round) {
                std::string label;
                const bool both = rounds.round(
                    [&] {
                        // Taken before the call, because the load line can arrive before the
                        // answer to `create_window` has been handled.
                        const std::size_t from = app.lines().count();
                        label = app.create_window();
                        return app.loaded(label, from);
                    },
                    [&] { return yardstick.open(); });
                // Both windows are closed outside the two measured steps, so closing is not timed
                // and each round starts with the same windows open.
                app.close(label);
                yardstick.close();
                if (!both) return state.SkipWithError("a page did not load");
            }
        }
        rounds.report(state, "shown_ms", "yardstick_ms", 1000);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void BM_ShownInvokeAgainstAsset(benchmark::State& state) {
    if (!display_named()) return state.SkipWithError("no display: run under xvfb-run");
    try {
        App app(false);
        for (auto _ : state) {
            // `main` already logged a load at startup; without this mark that old line would pass
            // for the new page.
            const std::size_t from = app.lines().count();
            auto navigated = app.client().navigate("tolvane://localhost/index.html?check=calls&calls=300", 30s);
            if (!navigated || !navigated->ok) return state.SkipWithError("the page could not be opened");
            if (!app.loaded("main", from)) return state.SkipWithError("the page did not load");
            json times;
            const auto deadline = Clock::now() + 120s;
            // The page makes its calls on its own after loading and leaves the totals in the app's
            // storage, so they are polled for every 100 ms, for up to about two minutes. `times`
            // stays null if they never come, which the check below turns into a skip.
            while (Clock::now() < deadline) {
                auto stored = app.client().call("get_app_storage", {{"key", "calls"}}, 30s);
                if (stored && stored->ok && stored->value.is_object() && stored->value.contains("calls")) {
                    times = stored->value.at("calls");
                    break;
                }
                std::this_thread::sleep_for(100ms);
            }
            if (!times.is_object()) return state.SkipWithError("the page did not report its times");
            const double rounds = times.at("rounds").get<double>();
            // Totals in milliseconds become microseconds per call: 60 ms over 300 rounds is 200
            // us. The ratio uses the totals directly because the number of rounds cancels out. A
            // missing field throws and ends as a skip.
            state.counters["invoke_us"] = 1000 * times.at("invoke_ms").get<double>() / rounds;
            state.counters["fetch_us"] = 1000 * times.at("fetch_ms").get<double>() / rounds;
            state.counters["ratio"] = times.at("invoke_ms").get<double>() / times.at("fetch_ms").get<double>();
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void BM_ShownCoreMemory(benchmark::State& state) {
    if (!display_named()) return state.SkipWithError("no display: run under xvfb-run");
    try {
        for (auto _ : state) {
            const auto five = [](App& app, bool shown) {
                std::vector<std::string> labels;
                // Four more windows, with the `main` the app already has, make five.
                for (int i = 0; i < 4; ++i) labels.push_back(app.create_window());
                if (shown)
                    for (const std::string& label : labels)
                        if (!app.loaded(label, 0)) throw std::runtime_error("a window's page did not load");
                std::this_thread::sleep_for(2s);  // what settles after the loads
            };
            std::uint64_t shown_rss = 0, webkit_rss = 0, headless_rss = 0;
            {
                // Each app lives in its own block, so the shown one has been shut down before the
                // headless one starts.
                App shown(false);
                five(shown, true);
                shown_rss = resident_of(shown.pid());
                // Pages shared between these processes are counted once for each process, so the
                // sum can exceed the memory really in use. It stays out of the ratio.
                for (pid_t pid : descendants(shown.pid())) webkit_rss += resident_of(pid);
            }
            {
                App headless(true);
                five(headless, false);
                headless_rss = resident_of(headless.pid());
            }
            constexpr double MB = 1024.0 * 1024.0;
            state.counters["shown_mb"] = static_cast<double>(shown_rss) / MB;
            state.counters["headless_mb"] = static_cast<double>(headless_rss) / MB;
            state.counters["webkit_mb"] = static_cast<double>(webkit_rss) / MB;
            // `resident_of` answers 0 when it cannot read the process, hence the guard.
            state.counters["ratio"] = headless_rss ? static_cast<double>(shown_rss) / static_cast<double>(headless_rss) : 0;
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

}  // namespace shown_windows_bench
}  // namespace

// One iteration is enough because the body runs its own rounds. Real time is used since the work
// happens in other processes, whose time this process's CPU clock would miss.
BENCHMARK(shown_windows_bench::BM_ShownWindowOpen)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(shown_windows_bench::BM_ShownInvokeAgainstAsset)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(shown_windows_bench::BM_ShownCoreMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
