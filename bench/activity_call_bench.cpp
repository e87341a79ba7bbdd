// One activity request exchange: `request_answer` binds the provider, builds and serialises the
// `summarize_activity` line, writes it to the (fake) sidecar, which answers at once, and the reply
// line comes back through the output reader and `on_reply` to the waiter. Reported as a ratio to
// echoing the same command line through a `cat` child's pipes in the same run: the part of the
// exchange that is the core's own binding, serialising and routing rather than the pipe trip.
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "access_choice/access_choice.h"
#include "accounts/accounts.h"
#include "activity_capture/call.h"
#include "bench_util.h"
#include "json/json.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "logging/logging.h"
#include "platform/loop.h"
#include "platform/windows.h"
#include "process/process.h"
#include "sidecar/send.h"
#include "sidecar/sidecar.h"
#include "tasks/tasks.h"
#include "tolvane_model/tolvane_model.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr auto ACTIVITY_CALL_LIMIT = std::chrono::seconds(30);

// A prompt of a realistic size: instructions and a few trimmed diffs.
std::string activity_call_prompt() {
    std::string prompt = "Which requests of the person led to this Save?\n";
    for (int i = 0; i < 200; ++i) prompt += "+ a changed line of the entry's diff, number " + std::to_string(i) + "\n";
    return prompt;
}

const json& activity_call_schema() {
    static const json schema = {{"type", "object"},
                                {"required", {"requests"}},
                                {"properties", {{"requests", {{"type", "array"}, {"items", {{"type", "object"}}}}}}}};
    return schema;
}

// A headless core whose sidecar is the fake: temporary HOME and XDG folders, a current account,
// the main loop with one window, and the fake as the resource folder's `sidecar.mjs`.
class ActivityCallCore {
public:
    ActivityCallCore() {
        const fs::path root = folder_.path();
        for (const char* sub : {"home", "data", "cache", "config", "run", "resources"}) fs::create_directories(root / sub);
        env_.set("HOME", (root / "home").string());
        env_.set("XDG_DATA_HOME", (root / "data").string());
        env_.set("XDG_CACHE_HOME", (root / "cache").string());
        env_.set("XDG_CONFIG_HOME", (root / "config").string());
        env_.set("XDG_RUNTIME_DIR", (root / "run").string());
        fs::copy_file(TOLVANE_FAKE_SIDECAR, root / "resources" / "sidecar.mjs");
        env_.set("TOLVANE_RESOURCE_DIR", (root / "resources").string());
        ::unsetenv("FAKE_SIDECAR_CONFIG");

        std::promise<void> ready;
        auto ready_future = ready.get_future();
        loop_ = std::thread([&ready] {
            platform::LoopHooks hooks;
            hooks.setup = [&ready]() -> tolvane::Status {
                platform::WindowConfig window;
                window.label = "w1";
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
    }

    ~ActivityCallCore() {
        std::optional<sidecar::SidecarHandle> handle;
        {
            auto slot = sidecar_->slot.lock();
            if (slot->handle) {
                slot->stop_requested = slot->handle->generation;
                handle = std::move(slot->handle);
                slot->handle.reset();
            }
        }
        if (handle) {
            (void)handle->child.kill(9);
            (void)handle->child.wait(std::chrono::seconds(5));
        }
        const auto deadline = Clock::now() + ACTIVITY_CALL_LIMIT;
        for (int idle = 0; idle < 5 && Clock::now() < deadline;) {
            idle = tasks::pool_stats().busy == 0 ? idle + 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        tolvane::managed::clear();
        accounts::set_current(std::nullopt);
        platform::exit(0);
        loop_.join();
    }

private:
    bench::TempFolder folder_;
    bench::ScopedEnv env_;
    std::thread loop_;
    std::shared_ptr<tolvane::AppState> app_ = std::make_shared<tolvane::AppState>();
    std::shared_ptr<sidecar::SidecarState> sidecar_ = std::make_shared<sidecar::SidecarState>();
};

// `cat` with both pipes: one line written, the same line read back.
class ActivityCallEcho {
public:
    ActivityCallEcho() {
        auto child = process::start({.argv = {"cat"},
                                     .stdin_mode = process::Stdio::pipe,
                                     .stdout_mode = process::Stdio::pipe,
                                     .stderr_mode = process::Stdio::null});
        if (!child) throw std::runtime_error(child.error());
        child_.emplace(std::move(*child));
    }
    ~ActivityCallEcho() {
        child_->close_stdin();
        (void)child_->wait(std::chrono::seconds(5));
    }
    void round_trip(const std::string& line) {
        for (std::size_t done = 0; done < line.size();) {
            const ssize_t n = ::write(child_->stdin_fd(), line.data() + done, line.size() - done);
            if (n <= 0) throw std::runtime_error("cannot write to cat");
            done += static_cast<std::size_t>(n);
        }
        std::size_t got = 0;
        char buf[1 << 16];
        while (got < line.size()) {
            pollfd p{child_->stdout_fd(), POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) throw std::runtime_error("cat did not echo");
            const ssize_t n = ::read(child_->stdout_fd(), buf, sizeof buf);
            if (n <= 0) throw std::runtime_error("cat ended");
            got += static_cast<std::size_t>(n);
        }
    }

private:
    std::optional<process::Child> child_;
};

void BM_ActivityCallExchange(benchmark::State& state) {
    logging::set_max_level(logging::Level::error);
    tasks::ignore_sigpipe();
    ActivityCallCore core;
    const std::string prompt = activity_call_prompt();
    const tolvane_model::UtilityModel model{};
    int calls = 0;
    const auto target = [&] { return activity_capture::call::Target{.entry_id = "bench-" + std::to_string(++calls), .provider = "claude"}; };
    // The first call starts the sidecar: not part of an exchange.
    if (auto first = activity_capture::call::request_answer(target(), prompt, activity_call_schema(), model); !first) {
        state.SkipWithError(first.error().display().c_str());
        return;
    }
    std::optional<ActivityCallEcho> echo;
    try {
        echo.emplace();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    const json binding = access_choice::binding_json("claude");
    double exchange_s = 0, echo_s = 0;
    for (auto _ : state) {
        const auto the_target = target();
        auto start = Clock::now();
        auto answer = activity_capture::call::request_answer(the_target, prompt, activity_call_schema(), model);
        exchange_s += std::chrono::duration<double>(Clock::now() - start).count();
        if (!answer) {
            state.SkipWithError(answer.error().display().c_str());
            return;
        }
        // The yardstick: the same command line through a pipe and back.
        std::string line = ::json::compact(activity_capture::call::summarize_activity_command(
            the_target, prompt, activity_call_schema(), binding, model));
        line.push_back('\n');
        start = Clock::now();
        echo->round_trip(line);
        echo_s += std::chrono::duration<double>(Clock::now() - start).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["exchange_us"] = exchange_s / n * 1e6;
    state.counters["cat_echo_us"] = echo_s / n * 1e6;
    state.counters["ratio_to_cat_echo"] = echo_s > 0 ? exchange_s / echo_s : 0;
}

BENCHMARK(BM_ActivityCallExchange)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
