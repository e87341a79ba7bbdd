// The main loop: a queue of work run on the thread that called run_loop. Headless, that thread
// waits on the queue itself; with windows shown, the host's main context runs on it and drains
// the queue whenever a post woke it.
#include "platform/loop.h"

#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "ground/main_post.h"
#include "logging/logging.h"
#include "platform/detail.h"
#include "platform/host.h"

namespace platform {
namespace {

constexpr std::string_view TARGET = "tolvane_desktop_lib::platform";

// A second launch waiting for its turn on the main thread; `settled` once it is told whether the
// hook got it (under the loop's lock, so it is told once).
struct PendingLaunch {
    std::function<void(bool handed)> handed;
    bool settled = false;
};

struct Loop {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    std::optional<int> exit_code;  // set when an exit proceeds
    bool restart = false;          // the exit that proceeded is a restart
    // From the moment an exit proceeds (or the setup failed) until the next run_loop: a second
    // launch is refused, since the loop would end before its turn.
    bool ending = false;
    std::vector<std::shared_ptr<PendingLaunch>> launches;  // posted, not yet run
    std::thread::id main_thread;
    bool running = false;
    LoopHooks hooks;
};

Loop& loop() {
    static Loop* l = new Loop;  // outlives every thread that may still post
    return *l;
}

// The exit handlers and the restart's re-exec; a lock of their own, never held while one runs.
struct ExitWork {
    std::mutex m;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> handlers;  // registration order
    std::uint64_t last_id = 0;
    Reexec reexec;
    std::string program;  // what a restart runs; empty: this process's own file
};

ExitWork& exit_work() {
    static ExitWork* w = new ExitWork;
    return *w;
}

// Signals ask for exit(0) through a pipe read by a watcher thread (the handler itself only writes).
int g_signal_pipe[2] = {-1, -1};

void on_signal(int) {
    char c = 1;
    ssize_t r = ::write(g_signal_pipe[1], &c, 1);
    (void)r;
}

void install_signal_watch() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
        std::thread([] {
            char c;
            while (::read(g_signal_pipe[0], &c, 1) > 0) {
                if (loop_running()) platform::exit(0);
            }
        }).detach();
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &sa, nullptr);
    });
}

bool exit_proceeded() {
    std::lock_guard<std::mutex> l(loop().m);
    return loop().exit_code.has_value();
}

void run_hook_guarded(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        logging::error(TARGET, std::string("main-thread work failed: ") + e.what());
    } catch (...) {
        logging::error(TARGET, "main-thread work failed with an unknown exception");
    }
}

// Marks the launch settled (false when it was already); called with the loop's lock held.
bool settle_locked(Loop& L, const std::shared_ptr<PendingLaunch>& launch) {
    if (launch->settled) return false;
    launch->settled = true;
    std::erase(L.launches, launch);
    return true;
}

// From here on the loop ends before any queued launch's turn: each is told it was not handed over,
// and later ones are refused at once.
void refuse_launches() {
    std::vector<std::shared_ptr<PendingLaunch>> refused;
    {
        std::lock_guard<std::mutex> l(loop().m);
        loop().ending = true;
        refused.swap(loop().launches);
        for (const auto& launch : refused) launch->settled = true;
    }
    for (const auto& launch : refused)
        if (launch->handed) launch->handed(false);
}

void deliver_run_event(RunEvent& event) {
    auto& hook = loop().hooks.on_run_event;
    if (hook) run_hook_guarded([&] { hook(event); });
}

// Runs on the main thread: raises ExitRequested and, unless prevented, Exit and the end.
void handle_exit_request(std::optional<int> code, bool restart = false) {
    if (loop().exit_code) return;
    RunEvent requested(RunEventKind::exit_requested, code);
    deliver_run_event(requested);
    if (requested.prevented()) return;
    // The Exit event may take seconds (the analytics flush, an update's install): a second launch
    // arriving meanwhile must not be told it was handed over.
    refuse_launches();
    RunEvent ending(RunEventKind::exit, code);
    deliver_run_event(ending);
    {
        std::lock_guard<std::mutex> l(loop().m);
        loop().exit_code = code.value_or(0);
        loop().restart = restart;
    }
    // The host's main context returns to run_loop, which ends as headless.
    if (host::Host* shown = detail::host()) shown->quit();
}

void run_exit_handlers() {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> handlers;
    {
        std::lock_guard<std::mutex> l(exit_work().m);
        handlers.swap(exit_work().handlers);
    }
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) run_hook_guarded(it->second);
}

// The arguments this process was started with, as the kernel keeps them.
std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> argv;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        argv.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return argv;
}

tolvane::Status exec_self(const std::vector<std::string>& argv, const std::string& program) {
    if (argv.empty()) return tolvane::fail("cannot read this process's arguments");
    const std::string file = program.empty() ? std::string("/proc/self/exe") : program;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::fflush(nullptr);
    // Every descriptor of the core is close-on-exec; the new process starts clean.
    ::execv(file.c_str(), args.data());
    return tolvane::fail("cannot run " + file + ": " + std::strerror(errno));
}

// After the exit handlers: replaces the process; answers only when that failed.
tolvane::Status restart_now() {
    Reexec reexec;
    std::string program;
    {
        std::lock_guard<std::mutex> l(exit_work().m);
        reexec = exit_work().reexec;
        program = exit_work().program;
    }
    auto argv = own_arguments();
    try {
        return reexec ? reexec(argv) : exec_self(argv, program);
    } catch (const std::exception& e) {
        return tolvane::fail(e.what());
    }
}

}  // namespace

int run_loop(LoopHooks hooks) {
    install_signal_watch();
    auto& L = loop();
    {
        std::lock_guard<std::mutex> l(L.m);
        L.hooks = std::move(hooks);
        L.exit_code.reset();
        L.ending = false;
        L.main_thread = std::this_thread::get_id();
        L.running = true;
    }
    detail::clear_windows();

    if (L.hooks.setup) {
        tolvane::Status s = [&]() -> tolvane::Status {
            try {
                return L.hooks.setup();
            } catch (const std::exception& e) {
                return tolvane::fail(e.what());
            }
        }();
        if (!s) {
            std::fprintf(stderr, "Failed to setup app: %s\n", s.error().c_str());
            refuse_launches();
            run_exit_handlers();
            std::lock_guard<std::mutex> l(L.m);
            L.running = false;
            return 1;
        }
    }
    RunEvent ready(RunEventKind::ready, std::nullopt);
    deliver_run_event(ready);

    if (host::Host* shown = detail::host()) {
        // The jobs queued during the setup run once the main context does.
        shown->wake();
        if (!exit_proceeded()) shown->run();
    } else {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> l(L.m);
                L.cv.wait(l, [&] { return !L.queue.empty() || L.exit_code.has_value(); });
                if (L.exit_code) break;
                fn = std::move(L.queue.front());
                L.queue.pop_front();
            }
            run_hook_guarded(fn);
        }
    }

    run_exit_handlers();
    bool restart;
    {
        std::lock_guard<std::mutex> l(L.m);
        restart = std::exchange(L.restart, false);
    }
    std::optional<int> failed_restart;
    if (restart) {
        if (L.hooks.before_restart) run_hook_guarded(L.hooks.before_restart);
        if (auto done = restart_now(); !done) {
            std::fprintf(stderr, "tolvane: restart failed: %s\n", done.error().c_str());
            logging::error(TARGET, "restart failed: " + done.error());
            failed_restart = 1;
        }
    }

    int code;
    {
        std::lock_guard<std::mutex> l(L.m);
        code = failed_restart.value_or(*L.exit_code);
        L.running = false;
        L.main_thread = std::thread::id();
        L.hooks = LoopHooks{};
    }
    detail::reset_calls();
    detail::clear_windows();
    return code;
}

void post(std::function<void()> fn) {
    auto& L = loop();
    {
        std::lock_guard<std::mutex> l(L.m);
        L.queue.push_back(std::move(fn));
    }
    L.cv.notify_one();
    if (host::Host* shown = detail::host()) shown->wake();
}

namespace {
// The code below the loop (the task runtime) posts through ground: this queue is its body from
// the moment the program is loaded, so what it posts before a loop runs waits here as well.
[[maybe_unused]] const bool g_loop_gives_main_post = (ground::set_main_post(&post), true);
}  // namespace

bool on_main_thread() {
    std::lock_guard<std::mutex> l(loop().m);
    return loop().running && loop().main_thread == std::this_thread::get_id();
}

bool loop_running() {
    std::lock_guard<std::mutex> l(loop().m);
    return loop().running;
}

void exit(int code) {
    post([code] { handle_exit_request(code); });
}

void restart() {
    post([] { handle_exit_request(0, true); });
}

std::uint64_t on_exit(std::function<void()> handler) {
    std::lock_guard<std::mutex> l(exit_work().m);
    std::uint64_t id = ++exit_work().last_id;
    exit_work().handlers.emplace_back(id, std::move(handler));
    return id;
}

void remove_exit_handler(std::uint64_t id) {
    std::lock_guard<std::mutex> l(exit_work().m);
    std::erase_if(exit_work().handlers, [id](const auto& h) { return h.first == id; });
}

void set_reexec(Reexec reexec) {
    std::lock_guard<std::mutex> l(exit_work().m);
    exit_work().reexec = std::move(reexec);
}

void set_restart_program(std::filesystem::path program) {
    std::lock_guard<std::mutex> l(exit_work().m);
    exit_work().program = program.string();
}

std::filesystem::path restart_program() {
    std::lock_guard<std::mutex> l(exit_work().m);
    return exit_work().program;
}

void deliver_second_launch(const std::vector<std::string>& argv, const std::string& cwd,
                           std::function<void(bool handed)> handed) {
    auto launch = std::make_shared<PendingLaunch>();
    launch->handed = std::move(handed);
    auto& L = loop();
    bool queued = false;
    {
        std::lock_guard<std::mutex> l(L.m);
        if (!L.ending) {
            queued = true;
            L.launches.push_back(launch);
            L.queue.push_back([launch, argv, cwd] {
                {
                    std::lock_guard<std::mutex> held(loop().m);
                    if (!settle_locked(loop(), launch)) return;  // refused when the exit began
                }
                // Told after the hook, whether or not it threw: the launch reached the app.
                struct Tell {
                    const std::shared_ptr<PendingLaunch>& launch;
                    ~Tell() {
                        if (launch->handed) launch->handed(true);
                    }
                } tell{launch};
                auto& hook = loop().hooks.on_second_launch;
                if (hook) hook(argv, cwd);
            });
            L.cv.notify_one();
        }
    }
    if (queued) {
        if (host::Host* shown = detail::host()) shown->wake();
        return;
    }
    if (launch->handed) launch->handed(false);
}

namespace detail {
void run_queued_jobs() {
    auto& L = loop();
    // The jobs queued now; what they post waits for the next round, so the host's own events
    // (input, drawing, web view requests) are never held up by a job that posts again and again.
    std::size_t count;
    {
        std::lock_guard<std::mutex> l(L.m);
        count = L.queue.size();
    }
    for (std::size_t i = 0; i < count; ++i) {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> l(L.m);
            if (L.exit_code || L.queue.empty()) return;
            fn = std::move(L.queue.front());
            L.queue.pop_front();
        }
        run_hook_guarded(fn);
    }
    bool more;
    {
        std::lock_guard<std::mutex> l(L.m);
        more = !L.queue.empty() && !L.exit_code;
    }
    if (more)
        if (host::Host* shown = host()) shown->wake();
}

void last_window_closed() {
    // Delivered after the Destroyed hook finished, on the main thread.
    if (on_main_thread())
        handle_exit_request(std::nullopt);
    else
        post([] { handle_exit_request(std::nullopt); });
}
}  // namespace detail

}  // namespace platform
