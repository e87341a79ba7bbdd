// Tests for the task runtime: the pool and its limits, waiting for blocking work, timers,
// main-thread posting, and the fair lock.
#include "tasks/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/loop.h"
#include "support/log_capture.h"
#include "tasks/sync.h"
#include "tasks/wait.h"

namespace {

using namespace std::chrono_literals;

// Generous: only there so a broken runtime fails instead of hanging.
constexpr auto kPatience = 30s;

template <class T>
bool ready(std::future<T>& f) {
    return f.wait_for(kPatience) == std::future_status::ready;
}

template <class F>
bool tasks_eventually(F done) {
    for (auto until = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < until;) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

TEST(Tasks, SpawnAndSpawnBlockingRunOnPoolThreads) {
    for (bool blocking : {false, true}) {
        auto id = std::make_shared<std::promise<std::thread::id>>();
        auto f = id->get_future();
        tasks::Task fn = [id] { id->set_value(std::this_thread::get_id()); };
        blocking ? tasks::spawn_blocking(fn) : tasks::spawn(fn);
        ASSERT_TRUE(ready(f));
        EXPECT_NE(f.get(), std::this_thread::get_id());
    }
}

TEST(Tasks, PoolGrowsWhenEveryThreadBlocks) {
    // Each task blocks until all have started: with a fixed-size pool this never finishes.
    const std::size_t n = std::max(2u, std::thread::hardware_concurrency()) + 4;
    auto all_started = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(n));
    auto finished = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        tasks::spawn_blocking([all_started, finished] {
            all_started->arrive_and_wait();
            finished->count_down();
        });
    }
    ASSERT_TRUE(tasks_eventually([&] { return finished->try_wait(); }))
        << "the pool did not grow past its busy threads";
    EXPECT_GE(tasks::pool_stats().threads, n);
}

// In a process of its own, so the pool starts empty: a storm of tasks that all block grows the
// pool at once to its quick limit, then by one thread per stalled interval to its ceiling, and
// no further; the rest wait in the queue and every one runs once threads come free.
TEST(TasksDeathTest, ABlockingStormGrowsThePoolOnlyToItsLimitsAndLosesNoTask) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            testing_support::LogCapture log;
            tasks::detail::set_pool_limits({.quick = 6, .stall = 40ms, .ceiling = 10, .standstill = 60s});
            static std::atomic<bool> released{false};
            static std::atomic<int> done{0};
            for (int i = 0; i < 60; ++i)
                tasks::spawn_blocking([] {
                    while (!released.load()) std::this_thread::sleep_for(1ms);
                    ++done;
                });
            // Far more stalled intervals than the four from the quick limit to the ceiling.
            std::this_thread::sleep_for(600ms);
            const tasks::PoolStats stalled = tasks::pool_stats();
            released = true;
            tasks_eventually([] { return done.load() == 60; });
            const bool warned =
                log.contains("every one of the task pool's 10 threads is busy and 50 tasks wait for one");
            std::fprintf(stderr, "threads=%zu busy=%zu queued=%zu done=%d warned=%d\n", stalled.threads,
                         stalled.busy, stalled.queued, done.load(), warned);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "threads=10 busy=10 queued=50 done=60 warned=1");
    GTEST_FLAG_SET(death_test_style, style);
}

// Tasks that each wait for work they queued (a hand-written wait on a future) fill the pool at
// its quick limit with the work still queued behind them: the stalled pool grows until that work
// runs, so the waits end.
TEST(TasksDeathTest, AStalledPoolGrowsUntilTheWorkItsTasksWaitForRuns) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            tasks::detail::set_pool_limits({.quick = 4, .stall = 40ms, .ceiling = 64});
            static std::atomic<int> done{0};
            for (int i = 0; i < 8; ++i)
                tasks::spawn([] {
                    auto work = std::make_shared<std::promise<int>>();
                    auto answer = work->get_future();
                    tasks::spawn_blocking([work] { work->set_value(1); }, "queued work");
                    done += answer.get();
                });
            const bool all = tasks_eventually([] { return done.load() == 8; });
            std::fprintf(stderr, "done=%d\n", done.load());
            std::_Exit(all ? 0 : 1);
        },
        testing::ExitedWithCode(0), "done=8");
    GTEST_FLAG_SET(death_test_style, style);
}

// The same at the ceiling: every thread holds a task that waits for work queued behind the others.
// Where the pool stops growing, a standstill (no task ends for a while) still adds a thread, so
// the queued work runs and the waits end instead of lasting for ever.
TEST(TasksDeathTest, AtItsCeilingAPoolWhoseTasksAllWaitForQueuedWorkStillRunsIt) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            testing_support::LogCapture log;
            tasks::detail::set_pool_limits({.quick = 2, .stall = 20ms, .ceiling = 2, .standstill = 100ms});
            static std::atomic<int> done{0};
            for (int i = 0; i < 4; ++i)
                tasks::spawn([] {
                    auto work = std::make_shared<std::promise<int>>();
                    auto answer = work->get_future();
                    tasks::spawn_blocking([work] { work->set_value(1); }, "queued work");
                    done += answer.get();
                });
            const bool all = tasks_eventually([] { return done.load() == 4; });
            const tasks::PoolStats stats = tasks::pool_stats();
            const bool warned = log.contains("past its ceiling of 2 threads");
            std::fprintf(stderr, "done=%d above_ceiling=%d warned=%d\n", done.load(), stats.threads > 2, warned);
            std::_Exit(all ? 0 : 1);
        },
        testing::ExitedWithCode(0), "done=4 above_ceiling=1 warned=1");
    GTEST_FLAG_SET(death_test_style, style);
}

// On a pool thread the work of `wait_blocking` runs right there: no second thread, and no wait
// for a thread when the pool is full (here its ceiling is its two busy threads).
TEST(TasksDeathTest, WaitBlockingOnAPoolThreadRunsTheWorkThere) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            tasks::detail::set_pool_limits({.quick = 2, .stall = 60s, .ceiling = 2});
            static std::atomic<int> same_thread{0};
            static std::atomic<int> done{0};
            for (int i = 0; i < 2; ++i)
                tasks::spawn([] {
                    const auto caller = std::this_thread::get_id();
                    auto answer = tasks::wait_blocking([] { return std::this_thread::get_id(); }, "work");
                    if (answer && *answer == caller) ++same_thread;
                    auto failed = tasks::wait_blocking([]() -> int { throw std::runtime_error("no luck"); }, "failing");
                    if (!failed && failed.error() == "no luck") ++done;
                });
            tasks_eventually([] { return done.load() == 2; });
            std::fprintf(stderr, "same_thread=%d done=%d\n", same_thread.load(), done.load());
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "same_thread=2 done=2");
    GTEST_FLAG_SET(death_test_style, style);
}

// Resident loops and dedicated tasks never wait in the queue: even with every pool thread busy at
// the ceiling they start at once, on threads of their own that the pool does not count.
TEST(TasksDeathTest, ResidentAndDedicatedTasksRunOnThreadsOfTheirOwn) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            tasks::detail::set_pool_limits({.quick = 1, .stall = 60s, .ceiling = 1});
            static std::atomic<bool> stop{false};
            static std::atomic<int> started{0};
            tasks::spawn_blocking([] {
                while (!stop.load()) std::this_thread::sleep_for(1ms);
            });
            tasks::spawn_resident(
                [] {
                    ++started;
                    while (!stop.load()) std::this_thread::sleep_for(1ms);
                },
                "resident loop");
            tasks::spawn_dedicated(
                [] {
                    ++started;
                    while (!stop.load()) std::this_thread::sleep_for(1ms);
                },
                "dedicated reader");
            tasks_eventually([] { return started.load() == 2; });
            const tasks::PoolStats stats = tasks::pool_stats();
            stop = true;
            std::fprintf(stderr, "started=%d threads=%zu busy=%zu own=%zu\n", started.load(), stats.threads,
                         stats.busy, stats.own_threads);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "started=2 threads=1 busy=2 own=2");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST(Tasks, EscapedExceptionIsLoggedAndThePoolCarriesOn) {
    testing_support::LogCapture log;
    tasks::spawn([] { throw std::runtime_error("boom"); }, "faulty task");
    tasks::spawn([] { throw 42; }, "odd task");
    ASSERT_TRUE(tasks_eventually([&] {
        return log.contains("faulty task failed: boom") &&
               log.contains("odd task failed with an unknown exception");
    })) << testing::PrintToString(log.messages());
    for (const auto& line : log.lines()) {
        if (line.message.find("faulty task") == std::string::npos) continue;
        EXPECT_EQ(line.level, logging::Level::error);
        EXPECT_EQ(line.target, "tolvane_desktop_lib::tasks");
    }

    auto after = std::make_shared<std::promise<void>>();
    auto f = after->get_future();
    tasks::spawn([after] { after->set_value(); });
    EXPECT_TRUE(ready(f));
}

TEST(Tasks, TimerFiresOnAPoolThreadEvenWithoutItsHandle) {
    auto fired = std::make_shared<std::promise<std::thread::id>>();
    auto f = fired->get_future();
    (void)tasks::after(20ms, [fired] { fired->set_value(std::this_thread::get_id()); });
    ASSERT_TRUE(ready(f));
    EXPECT_NE(f.get(), std::this_thread::get_id());
}

TEST(Tasks, TimersNeverFireEarly) {
    using Clock = std::chrono::steady_clock;
    struct Fired {
        Clock::time_point due, at;
    };
    auto fired = std::make_shared<tasks::Guarded<std::vector<Fired>>>();
    auto done = std::make_shared<std::latch>(3);
    for (int ms : {300, 100, 200}) {
        auto due = Clock::now() + std::chrono::milliseconds(ms);
        (void)tasks::after(std::chrono::milliseconds(ms), [fired, done, due] {
            fired->with([&](std::vector<Fired>& v) { v.push_back({due, Clock::now()}); });
            done->count_down();
        });
    }
    ASSERT_TRUE(tasks_eventually([&] { return done->try_wait(); }));
    for (const Fired& f : fired->with([](std::vector<Fired>& v) { return v; })) EXPECT_GE(f.at, f.due);
}

TEST(Tasks, CancelledTimerNeverRuns) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto released = std::make_shared<std::atomic<bool>>(false);
    // The capture tells when the timer lets go of its function.
    auto witness = std::shared_ptr<void>(nullptr, [released](void*) { *released = true; });
    tasks::Timer timer = tasks::after(100ms, [ran, witness] { *ran = true; });
    witness.reset();
    EXPECT_FALSE(timer.cancelled());
    timer.cancel();
    EXPECT_TRUE(timer.cancelled());
    EXPECT_TRUE(*released) << "a cancelled timer keeps its captures alive";

    // A later timer fires after the cancelled one's time has passed.
    auto later = std::make_shared<std::promise<void>>();
    auto f = later->get_future();
    (void)tasks::after(300ms, [later] { later->set_value(); });
    ASSERT_TRUE(ready(f));
    std::this_thread::sleep_for(100ms);  // room for a wrongly queued task to show itself
    EXPECT_FALSE(*ran);
    EXPECT_TRUE(tasks::Timer().cancelled());
}

TEST(Tasks, CancelDoesNotInterruptARunningTimer) {
    auto started = std::make_shared<std::promise<void>>();
    auto go_on = std::make_shared<std::promise<void>>();
    auto finished = std::make_shared<std::promise<void>>();
    auto started_f = started->get_future();
    auto finished_f = finished->get_future();
    tasks::Timer timer = tasks::after(1ms, [=] {
        started->set_value();
        go_on->get_future().wait();
        finished->set_value();
    });
    ASSERT_TRUE(ready(started_f));
    timer.cancel();
    go_on->set_value();
    EXPECT_TRUE(ready(finished_f));
}

TEST(Tasks, PostMainRunsOnTheLoopThreadInOrder) {
    testing_support::LogCapture log;
    std::vector<int> order;  // touched only on the main thread
    std::thread::id ran_on;
    // Posted from a pool thread before the loop runs: it waits for the loop.
    auto posted = std::make_shared<std::promise<void>>();
    auto posted_f = posted->get_future();
    tasks::spawn([&, posted] {
        tasks::post_main([&] {
            ran_on = std::this_thread::get_id();
            EXPECT_TRUE(platform::on_main_thread());
            order.push_back(1);
        });
        tasks::post_main([] { throw std::runtime_error("main boom"); });
        tasks::post_main([&] {
            order.push_back(2);
            platform::exit(0);
        });
        posted->set_value();
    });
    ASSERT_TRUE(ready(posted_f));
    EXPECT_EQ(platform::run_loop({}), 0);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_TRUE(log.contains("main-thread task failed: main boom")) << testing::PrintToString(log.messages());
}

// In a process of its own (the test binary started again), since the pool stays closed after.
// A running task finishes before the call returns (a resident one is not waited for); a timer due
// meanwhile and a later spawn never run, so nothing runs on into the statics the exit destroys.
TEST(TasksDeathTest, ClosingForExitWaitsForRunningTasksAndRunsNothingMore) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static std::atomic<bool> running_finished{false};
            static std::atomic<int> ran_after{0};
            std::promise<void> started;
            tasks::spawn([&started] {
                started.set_value();
                std::this_thread::sleep_for(300ms);
                running_finished = true;
            });
            started.get_future().wait();
            // A loop that lives as long as the process is not waited for.
            tasks::spawn_resident([] { std::this_thread::sleep_for(30s); }, "resident loop");
            // Due while the close waits for the running task: it never runs.
            (void)tasks::after(50ms, [] { ++ran_after; }, "timer due during the close");
            const bool ended = tasks::close_for_exit(5s);
            const bool finished = running_finished.load();
            tasks::spawn([] { ++ran_after; }, "after the close");
            (void)tasks::after(1ms, [] { ++ran_after; }, "timer after the close");
            std::this_thread::sleep_for(100ms);
            std::fprintf(stderr, "ended=%d finished=%d ran_after=%d\n", ended, finished, ran_after.load());
            std::_Exit(ended && finished && ran_after.load() == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "ended=1 finished=1 ran_after=0");
    GTEST_FLAG_SET(death_test_style, style);
}

// A running task that waits for work it queued (`wait_blocking`) must learn at once that the
// close dropped that work: its answer is a failure, not a wait that holds the exit to the limit.
// Tasks that keep queueing such work make a queued item at the moment of the close all but sure.
TEST(TasksDeathTest, ClosingForExitFailsTheWaitersOfDroppedWork) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            constexpr int waiters = 8;
            static std::atomic<int> waiting{0};
            static std::atomic<int> failed{0};
            for (int i = 0; i < waiters; ++i)
                tasks::spawn([] {
                    ++waiting;
                    for (;;) {
                        auto answer = tasks::wait_blocking([] { return 1; }, "queued work");
                        if (!answer) break;
                    }
                    ++failed;
                });
            while (waiting.load() < waiters) std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(20ms);
            const bool ended = tasks::close_for_exit(5s);
            std::fprintf(stderr, "ended=%d failed=%d\n", ended, failed.load());
            std::_Exit(ended && failed.load() == waiters ? 0 : 1);
        },
        testing::ExitedWithCode(0), "ended=1 failed=8");
    GTEST_FLAG_SET(death_test_style, style);
}

// A task that waits between rounds wakes as the close begins and learns of it, so the close need
// not wait out its sleep; after the close a sleep answers at once.
TEST(TasksDeathTest, ClosingForExitCutsShortTheSleepsOfRunningTasks) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static std::atomic<int> slept_whole{-1};
            std::promise<void> started;
            tasks::spawn([&started] {
                started.set_value();
                slept_whole = tasks::sleep_unless_closed(kPatience) ? 1 : 0;
            });
            started.get_future().wait();
            const bool short_sleep = tasks::sleep_unless_closed(1ms);
            const bool ended = tasks::close_for_exit(kPatience);
            const bool after = tasks::sleep_unless_closed(kPatience);
            std::fprintf(stderr, "short=%d ended=%d slept_whole=%d after=%d\n", short_sleep, ended,
                         slept_whole.load(), after);
            std::_Exit(short_sleep && ended && slept_whole.load() == 0 && !after ? 0 : 1);
        },
        testing::ExitedWithCode(0), "short=1 ended=1 slept_whole=0 after=0");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST(FairMutex, ServesWaitersInTheOrderTheyAsked) {
    tasks::FairMutex m;
    std::vector<int> order;
    m.lock();
    EXPECT_FALSE(m.try_lock());
    std::vector<std::thread> waiters;
    const int n = 8;
    for (int i = 0; i < n; ++i) {
        waiters.emplace_back([&, i] {
            std::lock_guard<tasks::FairMutex> l(m);
            order.push_back(i);
        });
        // Start the next waiter only once this one holds its place in the queue.
        ASSERT_TRUE(tasks_eventually([&] { return m.queued() == static_cast<std::uint64_t>(i + 2); }));
    }
    m.unlock();
    for (auto& t : waiters) t.join();
    std::vector<int> expected(n);
    for (int i = 0; i < n; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
    EXPECT_EQ(m.queued(), 0u);
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

TEST(FairMutex, AsyncGuardedExcludesConcurrentWriters) {
    tasks::AsyncGuarded<long> counter;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                if (i % 2)
                    counter.with([](long& v) { ++v; });
                else
                    ++*counter.lock();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(*counter.lock(), 8 * 2000);
}

}  // namespace
