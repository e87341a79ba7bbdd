// The task runtime: one thread pool for asynchronous commands and background work, cancellable
// timers, and posting to the main thread.
//
// Thread-safety: every function may be called from any thread. Tasks may block (files, git,
// locks, child processes): when every pool thread is busy a new one is started at once, up to
// QUICK_GROWTH_LIMIT threads. Past that a task waits in the queue for a thread to come free, and
// the pool grows only while it is stalled (a task has waited STALL_INTERVAL and no task has
// finished meanwhile: every thread may be waiting for work still in the queue), by one thread per
// interval, up to THREAD_CEILING; from there on tasks wait in the queue, and a thread is added
// only after a STANDSTILL in which no task at all has ended (every thread may wait for queued
// work that nothing else would run). So a storm of calls that block costs a bounded number of
// threads, and a task waiting for queued work is not left waiting for ever. Idle threads above the base size end after a while. Every task runs inside a handler
// that catches exceptions and logs them: one faulty task never ends the process.
//
// The numbers: QUICK_GROWTH_LIMIT is 64, STALL_INTERVAL 250 ms, THREAD_CEILING 256 (where the rest
// wait, one warning per episode), STANDSTILL 2 s (each thread added then logged as a warning); idle
// threads above the base size end after a minute. A thread that cannot be started (the system's
// limit) leaves its task queued for the threads there are, and the watchdog tries again (the error
// logged at most every 10 s).
//
// Waits for other tasks, thought through for the bound: `wait_blocking` on a pool thread runs its
// work right there (no second thread, no queue), and the blocking steps of a send (its attachments,
// the harness's path), `read_file_headers` and the login shell's PATH go through it; the other
// waits (the skill scan's promise, a checkpoint's completion, the Save queue's turn, the managed
// git's download, replies that the sidecar's readers deliver, fair locks whose holder waits on one
// of these) wait for work that runs or is queued, which the stall rule reaches.
//
// Loops that live as long as the process (the message meter's reporter, the analytics replay gate's
// re-check) are started with `spawn_resident` (a thread of their own, outside the pool's count) and
// not waited for; so are an agent's login program's output relays and its end's waiter (the core
// never ends that program). Tasks that live as long as something outside them (the sidecar's output
// readers, for the sidecar's life; its stdin writer, while it has lines queued) are started with
// `spawn_dedicated`: a thread of their own, never queued behind pool work, and waited for by the
// close like a pool task. A task that waits between rounds for a bounded while (the workspace mount
// watch) sleeps with `sleep_unless_closed`, which the close cuts short; `closed_for_exit()` tells
// whether the close has begun (the sign-in's wait for its redirect polls in 200 ms slices and ends
// with the quit, and the flow then reports nothing). A task still running past the close's limit
// must not find the managed states freed: it holds them (`managed::try_hold`).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace tasks {

using Task = std::function<void()>;

// Threads the pool starts at once when every thread is busy.
inline constexpr std::size_t QUICK_GROWTH_LIMIT = 64;
// How long queued work may wait, with no task finishing, before the pool adds a thread.
inline constexpr std::chrono::milliseconds STALL_INTERVAL{250};
// The most pool threads there are; loops started with `spawn_resident` are not counted.
inline constexpr std::size_t THREAD_CEILING = 256;
// At the ceiling, how long no task may end, with work waiting, before one more thread is added.
inline constexpr std::chrono::milliseconds STANDSTILL{2000};

// Runs `fn` on a pool thread. `name` appears in the log line of an escaped exception.
void spawn(Task fn, const char* name = "task");
// The same pool; the name says the work blocks (files, processes). Kept apart so call sites read
// as the design intends and a later split of the pools changes no caller.
void spawn_blocking(Task fn, const char* name = "blocking task");

// For a loop that lives as long as the process (a reporter that sleeps between rounds): it gets a
// thread of its own, outside the pool's count, and the close at exit does not wait for it.
void spawn_resident(Task fn, const char* name);

// For a task that lives as long as something outside it (the reader of a child program's output,
// for the child's life): a thread of its own, outside the pool's count, so it never waits in the
// queue behind pool work; the close at exit waits for it as for any running task.
void spawn_dedicated(Task fn, const char* name);

// A timer from `after`. Cancelling before `fn` starts means it never runs; cancelling while it
// runs does not interrupt it. Dropping the handle does not cancel the timer.
class Timer {
public:
    Timer() = default;
    void cancel();
    bool cancelled() const;
    struct State;
    explicit Timer(std::shared_ptr<State> s) : state_(std::move(s)) {}

private:
    std::shared_ptr<State> state_;
};

// Runs `fn` on a pool thread once `delay` has passed, unless the timer is cancelled first.
Timer after(std::chrono::milliseconds delay, Task fn, const char* name = "timer");

// Runs `fn` on the main thread, through the main loop (ground/main_post.h). Work posted before
// the loop runs waits for it.
void post_main(Task fn);

// How many threads the pool has now, how many tasks run (dedicated ones included), how many wait
// for a thread, and how many resident and dedicated tasks run on threads of their own (for tests
// and diagnostics).
struct PoolStats {
    std::size_t threads = 0;
    std::size_t busy = 0;
    std::size_t queued = 0;
    std::size_t own_threads = 0;
};
PoolStats pool_stats();

// Whether the calling thread is one of the pool's (a resident loop's thread is not).
bool on_pool_thread();

// Ends the pool's work at the end of the process: tasks waiting in the queue, later spawns and
// timers never run, and the call waits up to `limit` for the running tasks (not the resident
// ones) to return. Called before `main` returns, so no task runs on into state that static
// destruction tears down. False when a task was still running at the limit (it is abandoned with
// the process).
bool close_for_exit(std::chrono::milliseconds limit);

// Sleeps for `duration`, or until `close_for_exit` begins: false when the pool is closed (then
// at once), so a task that waits between rounds ends with the quit instead of holding it.
bool sleep_unless_closed(std::chrono::milliseconds duration);

// Whether `close_for_exit` has begun: a task that waits on something else (a socket) checks it
// between bounded waits.
bool closed_for_exit();

namespace detail {
// For tests: the growth limits the pool keeps to from now on (the constants above by default).
struct PoolLimits {
    std::size_t quick = QUICK_GROWTH_LIMIT;
    std::chrono::milliseconds stall = STALL_INTERVAL;
    std::size_t ceiling = THREAD_CEILING;
    std::chrono::milliseconds standstill = STANDSTILL;
};
void set_pool_limits(PoolLimits limits);
}  // namespace detail

// Ignores SIGPIPE for the whole process (writes to a closed pipe or socket then fail with EPIPE
// instead of killing the process). Idempotent; `run` calls it first.
void ignore_sigpipe();

}  // namespace tasks
