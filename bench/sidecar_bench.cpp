// Event throughput of the sidecar road: the fake sidecar streams 20 MB of 100-byte text deltas into
// one conversation, and every line goes through the output reader, the transcript hooks
// (`on_event` and the conversation's writer) and on to the window. Reported as event lines per
// second and as a ratio to parsing the very same lines from memory with the JSON reader alone, in
// the same run: the share of the reader's own speed that the whole road keeps (goal: at least 0.5).
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "accounts/accounts.h"
#include "bench_util.h"
#include "json/json.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "logging/logging.h"
#include "open_transcripts/open_transcripts.h"
#include "platform/calls.h"
#include "platform/loop.h"
#include "platform/windows.h"
#include "process/process.h"
#include "sidecar/send.h"
#include "sidecar/sidecar.h"
#include "tasks/tasks.h"
#include "turn_hooks/turn_hooks.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Times a query through a live core, then a plain parse loop over reference lines of the same
// stream. `lines_from_the_fake` collects those lines from a child of its own before `Core` points
// the environment at temporary folders, starts the main loop on a second thread and registers a
// `Counter`. Each iteration arms the counter with a fresh query id, sends the query and blocks
// until the counter has seen that turn close. The counter is shared between the delivering side
// and the waiting benchmark thread, so its mutex guards all its state.
constexpr std::size_t STREAMED = 20'000'000;
// With `STREAMED` this asks for 20'000'000 / 100 = 200'000 deltas a turn.
constexpr std::size_t PIECE = 100;
constexpr const char* WINDOW = "w1";
constexpr const char* CONVERSATION = "7c3e9a1d-2b4f-4d6a-8e0c-5f1b3a7d9e26";
// Bounds three separate waits, each with a full allowance: a turn's close, the direct run of the
// fake, and the pool falling idle at shutdown.
constexpr auto LIMIT = std::chrono::seconds(300);

// Each step becomes an object with one key, so the prompt reads `@fake
// [{"open":{}},{"stream":{...}},{"close":{}}]`.
std::string stream_prompt() {
    const json steps = json::array(
        {{{"open", json::object()}},
         {{"stream", {{"block", "b1"}, {"kind", "text"}, {"bytes", STREAMED}, {"chunk", PIECE}, {"everyMs", 0}}}},
         {{"close", json::object()}}});
    return "@fake " + steps.dump();
}

json query_line(const std::string& id) {
    return json{{"cmd", "query"}, {"id", id}, {"prompt", stream_prompt()}, {"provider", "claude"}};
}

// Counts the session events that reach the window and tells when a query's turn has closed.
class Counter final : public platform::EventSink {
public:
    // Runs within the timed stretch, so it binds the payload by reference and searches the raw
    // text instead of parsing it a second time.
    void deliver(const std::optional<std::string>& window, std::string_view event, const json& payload) override {
        if (window != WINDOW || event != "session-event" || !payload.is_string()) return;
        const std::string& text = payload.get_ref<const std::string&>();
        std::lock_guard<std::mutex> l(m_);
        // Counted before the close check, so the closing line is part of the total.
        ++lines_;
        // The id is looked for only in lines that hold `"turn_close"`; the many delta lines cost
        // one search each.
        if (text.find("\"turn_close\"") != std::string::npos && text.find(closing_) != std::string::npos) {
            closed_ = true;
            changed_.notify_all();
        }
    }
    // Must be called before the query is sent: a later call would wipe lines already counted and
    // could erase the close itself, leaving `wait_closed` to time out. The quotes around the id
    // keep a query ending in `q_1` from matching one ending in `q_10`.
    void expect(const std::string& query_id) {
        std::lock_guard<std::mutex> l(m_);
        lines_ = 0;
        closed_ = false;
        closing_ = "\"" + query_id + "\"";
    }
    // The lines counted once the turn closed; none on time-out.
    std::optional<std::size_t> wait_closed() {
        std::unique_lock<std::mutex> l(m_);
        // The predicate is tested before sleeping, so a close that arrived before this call is not
        // missed.
        if (!changed_.wait_for(l, LIMIT, [&] { return closed_; })) return std::nullopt;
        return lines_;
    }

private:
    std::mutex m_;
    std::condition_variable changed_;
    std::size_t lines_ = 0;
    bool closed_ = false;
    std::string closing_;
};

// A headless core: temporary HOME and XDG folders, a signed-in account, the main loop with one
// window on a workspace folder holding the conversation, and the fake as `sidecar.mjs`.
class Core {
public:
    // The environment is set before the loop thread exists, because changing it while another
    // thread reads it is a data race.
    Core() {
        const fs::path root = folder_.path();
        env_.set("HOME", (root / "home").string());
        env_.set("XDG_DATA_HOME", (root / "data").string());
        env_.set("XDG_CACHE_HOME", (root / "cache").string());
        env_.set("XDG_CONFIG_HOME", (root / "config").string());
        env_.set("XDG_RUNTIME_DIR", (root / "run").string());
        const fs::path resources = root / "resources";
        fs::create_directories(resources);
        fs::copy_file(TOLVANE_FAKE_SIDECAR, resources / "sidecar.mjs");
        env_.set("TOLVANE_RESOURCE_DIR", resources.string());
        ::unsetenv("FAKE_SIDECAR_CONFIG");
        for (const char* sub : {"home", "data", "cache", "config", "run"}) fs::create_directories(root / sub);
        workspace_ = root / "workspace";
        fs::create_directories(workspace_);

        // The setup hook holds `ready` by reference, so the constructor has to stay here until the
        // hook has fulfilled it. The hook does so whatever `create_window` returned.
        std::promise<void> ready;
        auto ready_future = ready.get_future();
        loop_ = std::thread([&ready] {
            platform::LoopHooks hooks;
            hooks.setup = [&ready]() -> tolvane::Status {
                platform::WindowConfig window;
                window.label = WINDOW;
                auto s = platform::create_window(window);
                ready.set_value();
                return s;
            };
            platform::run_loop(std::move(hooks));
        });
        ready_future.wait();

        accounts::set_current(std::string("bench"));
        tolvane::managed::manage(app_);
        tolvane::managed::manage(sidecar_);
        tolvane::managed::manage(std::make_shared<open_transcripts::TranscriptState>());
        seed_window();
        // The timers hold the gate weakly: one that fires after this object is gone finds no gate
        // and drops its flush.
        std::weak_ptr<Gate> gate = gate_;
        turn_hooks::start_flush_timer.set([gate](std::uint64_t delay_ms, tasks::Task fn) {
            tasks::after(std::chrono::milliseconds(delay_ms), [gate, fn = std::move(fn)] {
                auto g = gate.lock();
                if (!g) return;
                // Flushes share the lock and may overlap. Holding it while `fn` runs is what lets
                // the destructor wait for them.
                std::shared_lock<std::shared_mutex> l(g->m);
                if (g->open) fn();
            });
        });
        platform::add_event_sink(counter_);
    }

    // The order matters: the source of events stops first, then the pool drains and the gate
    // shuts, and only then are the sink and the managed state that late work could still use taken
    // away. The loop thread is joined last, as destroying a joinable `std::thread` ends the
    // process.
    ~Core() {
        stop_sidecar();
        // The readers finish their end-of-output steps on the pool.
        const auto deadline = Clock::now() + LIMIT;
        // Asks for five idle samples in a row, 20 ms apart, since a single zero may fall between
        // two tasks. Samples of idle, idle, busy take the count through 1, 2 and back to 0.
        for (int idle = 0; idle < 5 && Clock::now() < deadline;) {
            idle = tasks::pool_stats().busy == 0 ? idle + 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        {
            // The exclusive lock waits for flushes already running; those that come later see
            // `open` false and do nothing.
            std::unique_lock<std::shared_mutex> l(gate_->m);
            gate_->open = false;
        }
        turn_hooks::start_flush_timer.reset();
        platform::remove_event_sink(counter_);
        tolvane::managed::clear();
        accounts::set_current(std::nullopt);
        platform::exit(0);
        loop_.join();
    }

    Counter& counter() { return *counter_; }

private:
    struct Gate {
        std::shared_mutex m;
        bool open = true;
    };

    // The one id goes into the list, the open tabs and the active entry, and the benchmark builds
    // its query ids from the same constant.
    void seed_window() {
        tolvane::Conversation c;
        c.id = CONVERSATION;
        c.title = "Bench";
        tolvane::WindowState w;
        w.workspace_folder = workspace_;
        w.conversations.conversations.push_back(c);
        w.conversations.open.push_back(CONVERSATION);
        w.conversations.active_id = CONVERSATION;
        app_->windows.lock()->emplace(WINDOW, std::move(w));
    }

    // Takes the handle out under the slot's lock but kills and waits after releasing it, so a wait
    // of up to five seconds blocks no other user of the slot.
    void stop_sidecar() {
        std::optional<sidecar::SidecarHandle> handle;
        {
            auto slot = sidecar_->slot.lock();
            if (slot->handle) {
                // Read before the move below, which leaves the old handle's contents unspecified.
                slot->stop_requested = slot->handle->generation;
                handle = std::move(slot->handle);
                // A moved-from optional still counts as holding a value; the reset makes the slot
                // truly empty.
                slot->handle.reset();
            }
        }
        if (handle) {
            (void)handle->child.kill(9);
            (void)handle->child.wait(std::chrono::seconds(5));
        }
    }

    // Members are destroyed in reverse order, so the folder outlives everything declared after it.
    bench::TempFolder folder_;
    bench::ScopedEnv env_;
    fs::path workspace_;
    std::thread loop_;
    std::shared_ptr<tolvane::AppState> app_ = std::make_shared<tolvane::AppState>();
    std::shared_ptr<sidecar::SidecarState> sidecar_ = std::make_shared<sidecar::SidecarState>();
    std::shared_ptr<Counter> counter_ = std::make_shared<Counter>();
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// The fake run directly with the same query: its event lines, as the core would read them.
std::vector<std::string> lines_from_the_fake(const std::string& query_id) {
    auto child = process::start({.argv = {"node", TOLVANE_FAKE_SIDECAR},
                                 .env_set = {{"FAKE_SIDECAR_CONFIG", ""}},
                                 .stdin_mode = process::Stdio::pipe,
                                 .stdout_mode = process::Stdio::pipe,
                                 .stderr_mode = process::Stdio::null});
    if (!child) throw std::runtime_error(child.error());
    std::string line = ::json::compact(query_line(query_id));
    line.push_back('\n');
    // A pipe may accept only part of the line, so the loop goes on from the first unwritten byte.
    for (std::size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(child->stdin_fd(), line.data() + done, line.size() - done);
        if (n <= 0) throw std::runtime_error("cannot write the query to the fake");
        done += static_cast<std::size_t>(n);
    }
    std::vector<std::string> lines;
    std::string pending;
    const auto deadline = Clock::now() + LIMIT;
    char buf[1 << 16];
    while (Clock::now() < deadline) {
        pollfd p{child->stdout_fd(), POLLIN, 0};
        // The one-second poll brings a silent child back to the deadline check.
        if (::poll(&p, 1, 1000) <= 0) continue;
        const ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0;
        // Cuts out whole lines and leaves the tail for the next read: `a\nb\nc` gives `a` and `b`,
        // `start` ends at 4, and the single erase after the loop leaves `c`.
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            lines.emplace_back(pending, start, end - start);
            // No id check is needed here, as this child was sent one query.
            if (lines.back().find("\"turn_close\"") != std::string::npos) {
                child->close_stdin();
                (void)child->wait(std::chrono::seconds(10));
                return lines;
            }
        }
        pending.erase(0, start);
    }
    throw std::runtime_error("the fake did not finish its stream");
}

// Seconds to parse every line with the one JSON reader, as the output reader parses a line.
double parse_seconds(const std::vector<std::string>& lines) {
    const auto start = Clock::now();
    for (const auto& line : lines) {
        auto value = ::json::parse(line, {.duplicates = ::json::Duplicates::keep_last});
        // Keeps the optimizer from dropping a parse whose result is otherwise unused.
        benchmark::DoNotOptimize(value);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_SidecarEventThroughput(benchmark::State& state) {
    logging::set_max_level(logging::Level::error);
    // With SIGPIPE ignored, writing to a child that has died returns an error instead of ending
    // this process.
    tasks::ignore_sigpipe();
    std::vector<std::string> reference;
    try {
        reference = lines_from_the_fake(std::string(WINDOW) + "__" + CONVERSATION + "__q_0");
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    Core core;
    double road_s = 0, reader_s = 0, road_lines = 0;
    int sends = 0;
    for (auto _ : state) {
        // The increment comes first, so ids start at `q_1` and never repeat the reference run's
        // `q_0`.
        const std::string id = std::string(WINDOW) + "__" + CONVERSATION + "__q_" + std::to_string(++sends);
        core.counter().expect(id);
        const auto start = Clock::now();
        if (auto sent = sidecar::send_commands({query_line(id)}); !sent) {
            state.SkipWithError(sent.error().c_str());
            return;
        }
        auto lines = core.counter().wait_closed();
        road_s += std::chrono::duration<double>(Clock::now() - start).count();
        if (!lines) {
            state.SkipWithError("the streamed turn did not close in time");
            return;
        }
        road_lines += static_cast<double>(*lines);
        // Runs after the road's clock was read, so it adds nothing to `road_s`. It does count in
        // the iteration time the library prints, so take rates from the counters.
        reader_s += parse_seconds(reference);
    }
    const double n = static_cast<double>(state.iterations());
    const double road_rate = road_s > 0 ? road_lines / road_s : 0;
    // The reference is parsed once an iteration, hence its size times `n`.
    const double reader_rate = reader_s > 0 ? static_cast<double>(reference.size()) * n / reader_s : 0;
    state.counters["event_lines"] = road_lines / n;
    state.counters["road_lines_per_s"] = road_rate;
    state.counters["reader_lines_per_s"] = reader_rate;
    state.counters["ratio_to_json_reader"] = reader_rate > 0 ? road_rate / reader_rate : 0;
}

// Wall time is used because the work happens on other threads and in a child process, which this
// thread's CPU time would miss.
BENCHMARK(BM_SidecarEventThroughput)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
