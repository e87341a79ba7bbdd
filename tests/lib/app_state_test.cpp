/*
 * Checks that a new application state holds nothing and that `window_lock` gives out one shared
 * lock per label. A label's first use puts the lock in `window_locks`; later callers, from
 * whichever thread, get the same pointer until that entry is erased.
 */
#include "lib/app_state.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tolvane {
namespace {

TEST(AppState, StartsEmpty) {
    AppState state;
    EXPECT_TRUE(state.windows.lock()->empty());
    EXPECT_TRUE(state.checkpoint_init_cancels.lock()->empty());
    EXPECT_TRUE(state.session_create_cancels.lock()->empty());
    EXPECT_TRUE(state.checkpoints_skipped.lock()->empty());
    EXPECT_TRUE(state.window_locks.lock()->empty());
    EXPECT_TRUE(state.retired_sessions.lock()->empty());
}

TEST(AppState, WindowLockIsTheSameForALabelUntilRemoved) {
    AppState state;
    auto first = state.window_lock("w1");
    ASSERT_TRUE(first);
    EXPECT_EQ(first, state.window_lock("w1"));
    EXPECT_NE(first, state.window_lock("w2"));
    EXPECT_EQ(state.window_locks.lock()->size(), 2u);

    // `first` still owns the erased lock, so its address cannot be reused and the inequality below
    // proves a new object.
    state.window_locks.lock()->erase("w1");
    auto fresh = state.window_lock("w1");
    EXPECT_NE(first, fresh);
    EXPECT_EQ(fresh, state.window_lock("w1"));
}

TEST(AppState, ConcurrentFirstUsesShareOneLock) {
    AppState state;
    constexpr int THREADS = 16;
    std::vector<std::shared_ptr<tasks::FairMutex>> seen(THREADS);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot of the presized vector, so the results need no lock.
    for (int i = 0; i < THREADS; ++i) threads.emplace_back([&, i] { seen[i] = state.window_lock("main"); });
    for (auto& t : threads) t.join();
    for (const auto& lock : seen) EXPECT_EQ(lock, seen.front());
    EXPECT_EQ(state.window_locks.lock()->size(), 1u);
}

}  // namespace
}  // namespace tolvane
