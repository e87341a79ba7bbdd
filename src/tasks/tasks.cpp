// The task runtime: a pool that grows when every thread is busy, one timer thread, and the
// main-thread poster.
#include "tasks/tasks.h"

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "logging/logging.h"
#include "platform/loop.h"

namespace tasks {
namespace {

constexpr std::string_view TARGET = "tolvane_desktop_lib::tasks";

void run_guarded(const Task& fn, const char* name) {
    try {
        fn();
    } catch (const std::exception& e) {
        logging::error(TARGET, std::string(name) + " failed: " + e.what());
    } catch (...) {
        logging::error(TARGET, std::string(name) + " failed with an unknown exception");
    }
}

// Threads are detached and live for the process. At its end `close_for_exit` stops the work:
// a task still running after its limit is abandoned with the process, as a native runtime would.
class Pool {
public:
    void submit(Task fn, const char* name, bool resident = false) {
        std::unique_lock<std::mutex> l(m_);
        if (closed_) {
            l.unlock();
            fn = nullptr;  // its captures are released outside the lock
            return;
        }
        queue_.push_back({std::move(fn), name, resident});
        if (idle_ == 0 || idle_ < queue_.size()) {
            ++threads_;
            l.unlock();
            start_thread();
            return;
        }
        l.unlock();
        cv_.notify_one();
    }

    PoolStats stats() {
        std::lock_guard<std::mutex> l(m_);
        return {threads_, threads_ - idle_};
    }

    bool close(std::chrono::milliseconds limit) {
        std::deque<Item> dropped;
        std::unique_lock<std::mutex> l(m_);
        closed_ = true;
        dropped.swap(queue_);
        l.unlock();
        closed_cv_.notify_all();
        // Released before the wait: a running task may wait for a dropped one (its promise is
        // broken only here), and the captures' destructors may lock, spawn or join.
        dropped.clear();
        l.lock();
        return ended_cv_.wait_for(l, limit, [&] { return running_ == 0; });
    }

    bool sleep_unless_closed(std::chrono::milliseconds duration) {
        std::unique_lock<std::mutex> l(m_);
        return !closed_cv_.wait_for(l, duration, [&] { return closed_; });
    }

private:
    struct Item {
        Task fn;
        const char* name;
        bool resident = false;  // not waited for by the close at exit
    };

    // A thread that cannot be started (the system's limit) leaves the task queued for the threads
    // there are; spawn itself never throws.
    void start_thread() {
        try {
            std::thread([this] { work(); }).detach();
        } catch (const std::exception& e) {
            {
                std::lock_guard<std::mutex> l(m_);
                --threads_;
            }
            logging::error(TARGET, std::string("cannot start a pool thread: ") + e.what());
            cv_.notify_one();
        }
    }

    void work() {
        std::unique_lock<std::mutex> l(m_);
        for (;;) {
            if (queue_.empty()) {
                ++idle_;
                // Threads above the base size end after a quiet minute.
                bool got = cv_.wait_for(l, std::chrono::seconds(60), [&] { return !queue_.empty(); });
                --idle_;
                if (!got && threads_ > base_size()) {
                    --threads_;
                    return;
                }
                if (queue_.empty()) continue;
            }
            Item item = std::move(queue_.front());
            queue_.pop_front();
            if (!item.resident) ++running_;
            l.unlock();
            run_guarded(item.fn, item.name);
            item.fn = nullptr;  // release captures outside the lock
            l.lock();
            if (!item.resident && --running_ == 0) ended_cv_.notify_all();
        }
    }

    static std::size_t base_size() { return std::max<std::size_t>(2, std::thread::hardware_concurrency()); }

    std::mutex m_;
    std::condition_variable cv_;
    std::condition_variable ended_cv_;
    std::condition_variable closed_cv_;
    std::deque<Item> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    std::size_t running_ = 0;
    bool closed_ = false;
};

Pool& pool() {
    static Pool* p = new Pool;  // never destroyed: detached threads use it until the process ends
    return *p;
}

class Timers {
public:
    Timers() {
        std::thread([this] {
            for (;;) run_guarded([this] { loop(); }, "timer thread");
        }).detach();
    }

    void add(std::chrono::steady_clock::time_point at, std::shared_ptr<Timer::State> state);

private:
    struct Entry {
        std::chrono::steady_clock::time_point at;
        std::uint64_t seq;
        std::shared_ptr<Timer::State> state;
        bool operator>(const Entry& o) const { return at != o.at ? at > o.at : seq > o.seq; }
    };
    void loop();

    std::mutex m_;
    std::condition_variable cv_;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap_;
    std::uint64_t seq_ = 0;
};

Timers& timers() {
    static Timers* t = new Timers;
    return *t;
}

}  // namespace

struct Timer::State {
    std::mutex m;
    bool cancelled = false;
    Task fn;
    const char* name = "timer";
};

static void fire(Timer::State& state) {
    Task fn;
    {
        std::lock_guard<std::mutex> l(state.m);
        if (state.cancelled) return;
        fn = std::move(state.fn);
        state.fn = nullptr;
    }
    if (fn) fn();
}

void Timers::add(std::chrono::steady_clock::time_point at, std::shared_ptr<Timer::State> state) {
    {
        std::lock_guard<std::mutex> l(m_);
        heap_.push({at, seq_++, std::move(state)});
    }
    cv_.notify_one();
}

void Timers::loop() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
        if (heap_.empty()) {
            cv_.wait(l);
            continue;
        }
        auto at = heap_.top().at;
        if (std::chrono::steady_clock::now() < at) {
            cv_.wait_until(l, at);
            continue;
        }
        auto state = heap_.top().state;
        heap_.pop();
        l.unlock();
        bool cancelled;
        {
            std::lock_guard<std::mutex> sl(state->m);
            cancelled = state->cancelled;
        }
        // The cancellation is checked again on the pool thread: a timer cancelled while its
        // task waits in the queue must not run either.
        if (!cancelled) pool().submit([state] { fire(*state); }, state->name);
        l.lock();
    }
}

void spawn(Task fn, const char* name) { pool().submit(std::move(fn), name); }
void spawn_blocking(Task fn, const char* name) { pool().submit(std::move(fn), name); }
void spawn_resident(Task fn, const char* name) { pool().submit(std::move(fn), name, true); }

void Timer::cancel() {
    if (!state_) return;
    std::lock_guard<std::mutex> l(state_->m);
    state_->cancelled = true;
    state_->fn = nullptr;
}

bool Timer::cancelled() const {
    if (!state_) return true;
    std::lock_guard<std::mutex> l(state_->m);
    return state_->cancelled;
}

Timer after(std::chrono::milliseconds delay, Task fn, const char* name) {
    auto state = std::make_shared<Timer::State>();
    state->fn = std::move(fn);
    state->name = name;
    timers().add(std::chrono::steady_clock::now() + delay, state);
    return Timer(state);
}

void post_main(Task fn) {
    platform::post([fn = std::move(fn)] { run_guarded(fn, "main-thread task"); });
}

PoolStats pool_stats() { return pool().stats(); }

bool close_for_exit(std::chrono::milliseconds limit) { return pool().close(limit); }

bool sleep_unless_closed(std::chrono::milliseconds duration) { return pool().sleep_unless_closed(duration); }

bool closed_for_exit() { return !pool().sleep_unless_closed(std::chrono::milliseconds(0)); }

void ignore_sigpipe() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace tasks
