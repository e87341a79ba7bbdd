// The task runtime: a pool that grows at once up to its quick limit and then only while it is
// stalled, one timer thread, and the main-thread poster.
#include "tasks/tasks.h"

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <queue>
#include <thread>
#include <vector>

#include "ground/main_post.h"
#include "logging/logging.h"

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

// Whether this thread is one of the pool's.
thread_local bool pool_thread = false;

// Threads are detached and live for the process. At its end `close_for_exit` stops the work:
// a task still running after its limit is abandoned with the process, as a native runtime would.
//
// Growth: a task that finds no idle thread gets a new one at once while the pool has fewer than
// the quick limit; past it the task waits in the queue. The watchdog thread then looks at the
// queue every stall interval: when work is still waiting and no task has finished in the
// interval, every thread may be waiting for that very work (a task that waits for work it
// queued), so one thread is added, up to the ceiling. At the ceiling it adds one only after a
// standstill (no task at all ended for a longer while), so a wait for queued work never lasts for
// ever while a storm of tasks that do end grows nothing. A thread that cannot be started (the
// system's limit) leaves its task queued for the threads there are, and the watchdog tries again.
class Pool {
public:
    void submit(Task fn, const char* name) {
        std::unique_lock<std::mutex> l(m_);
        if (closed_) {
            l.unlock();
            fn = nullptr;  // its captures are released outside the lock
            return;
        }
        queue_.push_back({std::move(fn), name, false});
        if (idle_ >= queue_.size()) {
            l.unlock();
            cv_.notify_one();
            return;
        }
        if (threads_ < limits_.quick) {
            ++threads_;
            l.unlock();
            start_thread();
            return;
        }
        wake_watchdog(l);
        cv_.notify_one();  // an idle thread, if any, takes what it can
    }

    // A task on a thread of its own, outside the pool's count: a resident loop (not waited for at
    // the close) or a dedicated task (waited for). Should that thread not start, the task waits in
    // the queue like any other.
    void submit_own_thread(Task fn, const char* name, bool resident) {
        auto shared = std::make_shared<Task>(std::move(fn));
        {
            std::lock_guard<std::mutex> l(m_);
            if (closed_) return;
            ++own_threads_;
            if (!resident) {
                ++running_;
                ++dedicated_;
            }
        }
        try {
            std::thread([this, shared, name, resident] {
                run_guarded(*shared, name);
                *shared = nullptr;
                std::lock_guard<std::mutex> l(m_);
                --own_threads_;
                if (resident) return;
                --dedicated_;
                if (--running_ == 0) ended_cv_.notify_all();
            }).detach();
        } catch (const std::exception& e) {
            {
                std::lock_guard<std::mutex> l(m_);
                --own_threads_;
                if (!resident) {
                    --dedicated_;
                    if (--running_ == 0) ended_cv_.notify_all();
                }
            }
            log_start_failure(e);
            std::unique_lock<std::mutex> l(m_);
            if (closed_) return;
            queue_.push_back({std::move(*shared), name, resident});
            wake_watchdog(l);
        }
    }

    PoolStats stats() {
        std::lock_guard<std::mutex> l(m_);
        return {threads_, threads_ - idle_ + dedicated_, queue_.size(), own_threads_};
    }

    bool close(std::chrono::milliseconds limit) {
        std::deque<Item> dropped;
        std::unique_lock<std::mutex> l(m_);
        closed_ = true;
        dropped.swap(queue_);
        l.unlock();
        closed_cv_.notify_all();
        watch_cv_.notify_all();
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

    void set_limits(detail::PoolLimits limits) {
        {
            std::lock_guard<std::mutex> l(m_);
            limits_ = limits;
        }
        watch_cv_.notify_all();
    }

private:
    struct Item {
        Task fn;
        const char* name;
        bool resident = false;  // not waited for by the close at exit
    };

    void start_thread() {
        try {
            std::thread([this] { work(); }).detach();
        } catch (const std::exception& e) {
            std::unique_lock<std::mutex> l(m_);
            --threads_;
            l.unlock();
            log_start_failure(e);
            l.lock();
            wake_watchdog(l);
        }
    }

    // One line per ten seconds at most: the watchdog tries again every stall interval.
    void log_start_failure(const std::exception& e) {
        const auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> l(m_);
            if (failure_logged_ && now - *failure_logged_ < std::chrono::seconds(10)) return;
            failure_logged_ = now;
        }
        logging::error(TARGET, std::string("cannot start a pool thread: ") + e.what() +
                                   "; tasks wait in the queue for the threads there are");
    }

    // Called with the lock held; releases it.
    void wake_watchdog(std::unique_lock<std::mutex>& l) {
        const bool start = !watchdog_started_;
        watchdog_started_ = true;
        l.unlock();
        if (!start) {
            watch_cv_.notify_one();
            return;
        }
        try {
            std::thread([this] { watch(); }).detach();
        } catch (const std::exception& e) {
            {
                std::lock_guard<std::mutex> relock(m_);
                watchdog_started_ = false;  // the next task that has to wait tries again
            }
            log_start_failure(e);
        }
    }

    // Queued work that no idle thread is about to take.
    bool waiting_work() const { return queue_.size() > idle_; }

    void watch() {
        std::unique_lock<std::mutex> l(m_);
        for (;;) {
            watch_cv_.wait(l, [&] { return closed_ || waiting_work(); });
            if (closed_) return;
            const std::uint64_t seen = finished_;
            if (watch_cv_.wait_for(l, limits_.stall, [&] { return closed_; })) return;
            if (finished_ != seen || !waiting_work()) {
                at_ceiling_logged_ = false;
                standstill_since_.reset();
                continue;
            }
            if (threads_ >= limits_.ceiling) {
                const auto now = std::chrono::steady_clock::now();
                if (!standstill_since_) standstill_since_ = now - limits_.stall;
                if (!at_ceiling_logged_) {
                    at_ceiling_logged_ = true;
                    const std::size_t queued = queue_.size();
                    const std::size_t ceiling = limits_.ceiling;
                    l.unlock();
                    logging::warn(TARGET, "every one of the task pool's " + std::to_string(ceiling) +
                                              " threads is busy and " + std::to_string(queued) +
                                              " tasks wait for one; no more threads are started while tasks end");
                    l.lock();
                }
                // No task at all has ended for the standstill: the threads may all wait for work
                // still in the queue, which nothing else would ever run. One thread past the
                // ceiling takes the queue's head, and the standstill is measured anew.
                if (now - *standstill_since_ < limits_.standstill) continue;
                standstill_since_ = now;
                ++threads_;
                const std::size_t threads = threads_;
                const std::size_t ceiling = limits_.ceiling;
                const auto still = std::chrono::duration_cast<std::chrono::milliseconds>(limits_.standstill).count();
                l.unlock();
                logging::warn(TARGET, "no task of the pool has ended for " + std::to_string(still) +
                                          " ms with every thread busy; starting thread " + std::to_string(threads) +
                                          ", past its ceiling of " + std::to_string(ceiling) +
                                          " threads, for the work waiting in the queue");
                start_thread();
                l.lock();
                continue;
            }
            standstill_since_.reset();
            ++threads_;
            const std::size_t threads = threads_;
            const std::size_t queued = queue_.size();
            l.unlock();
            logging::debug(TARGET, "the task pool is stalled with " + std::to_string(queued) +
                                       " tasks waiting; starting thread " + std::to_string(threads));
            start_thread();
            l.lock();
        }
    }

    void work() {
        pool_thread = true;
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
            ++finished_;
            if (!item.resident && --running_ == 0) ended_cv_.notify_all();
        }
    }

    static std::size_t base_size() { return std::max<std::size_t>(2, std::thread::hardware_concurrency()); }

    std::mutex m_;
    std::condition_variable cv_;
    std::condition_variable ended_cv_;
    std::condition_variable closed_cv_;
    std::condition_variable watch_cv_;
    std::deque<Item> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    std::size_t running_ = 0;
    std::size_t own_threads_ = 0;  // resident and dedicated tasks' threads
    std::size_t dedicated_ = 0;    // dedicated tasks running
    std::uint64_t finished_ = 0;  // tasks that have run, ever
    detail::PoolLimits limits_;
    bool watchdog_started_ = false;
    bool at_ceiling_logged_ = false;
    std::optional<std::chrono::steady_clock::time_point> standstill_since_;  // at the ceiling, none ended
    std::optional<std::chrono::steady_clock::time_point> failure_logged_;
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
void spawn_resident(Task fn, const char* name) { pool().submit_own_thread(std::move(fn), name, true); }
void spawn_dedicated(Task fn, const char* name) { pool().submit_own_thread(std::move(fn), name, false); }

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
    ground::post_to_main([fn = std::move(fn)] { run_guarded(fn, "main-thread task"); });
}

PoolStats pool_stats() { return pool().stats(); }

bool on_pool_thread() { return pool_thread; }

void detail::set_pool_limits(PoolLimits limits) { pool().set_limits(limits); }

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
