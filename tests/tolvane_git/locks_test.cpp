// Per-path git locks: which paths share a lock, and that work under one lock waits its turn.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/log_capture.h"
#include "support/poll.h"
#include "support/temp_home.h"
#include "tolvane_git/locks.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace tg = tolvane_git;

// Checks the lock registries from two sides: which paths map to the same lock object, and what
// `with_index_lock` does with the lock it picks. Worktree locks are keyed by the resolved path and
// gitdir locks by the path's parts as written, while `index_lock_for` chooses between the two
// kinds. The later tests run work under those locks from several threads to show exclusion within
// one worktree, independence between worktrees, release after failures and the logging of slow
// waits.
TEST(Locks, OneWorktreeWrittenTwoWaysSharesOneLock) {
    testing_support::TempDir dir;
    const fs::path real = dir.path() / "sessions" / "session-1";
    fs::create_directories(real);
    fs::create_directory_symlink(dir.path() / "sessions", dir.path() / "link");

    EXPECT_EQ(tg::worktree_index_lock(real), tg::worktree_index_lock(dir.path() / "link" / "session-1"));
    EXPECT_EQ(tg::worktree_index_lock(real), tg::worktree_index_lock(real.string() + "/"));
    EXPECT_NE(tg::worktree_index_lock(real), tg::worktree_index_lock(dir.path() / "sessions" / "session-2"));
}

TEST(Locks, AWorktreeAboutToBeCreatedAlreadyHasItsLock) {
    testing_support::TempDir dir;
    // The link lies beside the temporary directory, not inside it, so the test has to remove it by
    // hand at the end.
    fs::create_directory_symlink(dir.path(), dir.path().parent_path() / (dir.path().filename().string() + "-link"));
    const fs::path via_link = dir.path().parent_path() / (dir.path().filename().string() + "-link") / "new" / "wt";
    // The lock is asked for while `new/wt` does not exist yet, as happens just before a worktree
    // is created.
    auto before = tg::worktree_index_lock(via_link);
    // The existing part of the path is resolved through the link and the missing tail `new/wt` is
    // appended, so the key is the one the finished directory will have.
    EXPECT_EQ(tg::canonical_worktree_key(via_link), fs::canonical(dir.path()) / "new" / "wt");
    fs::create_directories(dir.path() / "new" / "wt");
    EXPECT_EQ(tg::worktree_index_lock(dir.path() / "new" / "wt"), before);
    fs::remove(dir.path().parent_path() / (dir.path().filename().string() + "-link"));

    // No existing ancestor at all: the path as given.
    EXPECT_EQ(tg::canonical_worktree_key("no-such-top/x"), fs::path("no-such-top/x"));
}

TEST(Locks, GitdirKeysComparePartByPartWithoutResolvingLinks) {
    testing_support::TempDir dir;
    const fs::path gitdir = dir.path() / "git";
    fs::create_directories(gitdir);
    fs::create_directory_symlink(gitdir, dir.path() / "git-link");

    // A trailing slash gives `fs::path` an extra empty last part, so a plain path comparison would
    // treat these two spellings as different.
    EXPECT_EQ(tg::main_txn_lock(gitdir), tg::main_txn_lock(gitdir.string() + "/"));
    EXPECT_EQ(tg::main_txn_lock(gitdir), tg::main_txn_lock(dir.path().string() + "//git"));
    // Links are not resolved for gitdirs: callers that reach one through a link get a separate
    // lock and would not exclude each other.
    EXPECT_NE(tg::main_txn_lock(gitdir), tg::main_txn_lock(dir.path() / "git-link"));
    // The two registries never share a lock.
    EXPECT_NE(tg::main_txn_lock(gitdir), tg::worktree_index_lock(gitdir));
}

TEST(Locks, LibraryWorkTakesTheSessionsLockOrTheFoldersMainLock) {
    testing_support::TempDir dir;
    const fs::path gitdir = dir.path() / "workspaces" / "0a1b2c3d" / "git";
    const fs::path session = dir.path() / "workspaces" / "0a1b2c3d" / "sessions" / "session-abc";
    const fs::path folder = dir.path() / "folder";
    // The session lies under `sessions` beside its `git` directory, so it gets its own worktree
    // lock; a folder elsewhere shares the gitdir's main lock. Neither path is created, so the
    // choice does not depend on the directories existing.
    EXPECT_EQ(tg::index_lock_for(gitdir, session), tg::worktree_index_lock(session));
    EXPECT_EQ(tg::index_lock_for(gitdir, folder), tg::main_txn_lock(gitdir));
}

TEST(Locks, WorkOnOneWorktreeRunsOneAtATimeAndOtherWorktreesSideBySide) {
    testing_support::TempDir dir;
    const fs::path gitdir = dir.path() / "workspaces" / "0a1b2c3d" / "git";
    const fs::path one = dir.path() / "workspaces" / "0a1b2c3d" / "sessions" / "session-1";
    const fs::path two = dir.path() / "workspaces" / "0a1b2c3d" / "sessions" / "session-2";

    std::atomic<int> inside_one{0};
    // Highest number of threads seen inside the work at once; 1 at the end means that no two
    // overlapped.
    std::atomic<int> most_inside_one{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&] {
            auto r = tg::with_index_lock(gitdir, one, [&]() -> tolvane::Result<int> {
                int now = ++inside_one;
                int seen = most_inside_one.load();
                // Raises the maximum without losing a concurrent update: a failed exchange reloads
                // `seen`, and the loop ends once `now` is no longer larger. With `now` 2 and
                // `seen` 1 it stores 2.
                while (now > seen && !most_inside_one.compare_exchange_weak(seen, now)) {
                }
                // Holding the lock for a while gives the other threads time to overlap if
                // exclusion did not work.
                std::this_thread::sleep_for(20ms);
                --inside_one;
                return now;
            });
            EXPECT_TRUE(r);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(most_inside_one.load(), 1);

    // Work on session 2 finishes while session 1's lock is held.
    tg::PathLockGuard held(tg::worktree_index_lock(one));
    std::atomic<bool> done{false};
    std::thread other([&] {
        auto r = tg::with_index_lock(gitdir, two, [&]() -> tolvane::Result<int> { return 2; });
        done = r && *r == 2;
    });
    // If the two sessions shared a lock, this join would hang, since `held` stays locked until the
    // end of the test.
    other.join();
    EXPECT_TRUE(done.load());
}

TEST(Locks, WorkResultsAndFailuresComeBackAndTheLockIsReleased) {
    testing_support::TempDir dir;
    const fs::path gitdir = dir.path() / "git";
    const fs::path folder = dir.path() / "folder";

    auto ok = tg::with_index_lock(gitdir, folder, []() -> tolvane::Result<std::string> { return std::string("x"); });
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "x");
    auto failed = tg::with_index_lock(gitdir, folder, []() -> tolvane::Result<std::string> {
        return tolvane::fail("status failed");
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "status failed");
    // An exception from the work is returned as an error with a prefix, whereas the failure above
    // keeps its text unchanged.
    auto thrown = tg::with_index_lock(gitdir, folder, []() -> tolvane::Status {
        throw std::runtime_error("boom");
    });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error(), "index work failed: boom");
    // `folder` is not a session, so the work ran under the main lock. `try_lock` succeeds only if
    // the calls released it, the throwing one included; it also takes the lock, hence the unlock.
    EXPECT_TRUE(tg::main_txn_lock(gitdir)->try_lock());
    tg::main_txn_lock(gitdir)->unlock();
}

TEST(Locks, ALongWaitForTheLockIsLogged) {
    testing_support::LogCapture logs(logging::Level::info);
    testing_support::TempDir dir;
    const fs::path gitdir = dir.path() / "git";
    const fs::path folder = dir.path() / "folder";
    auto lock = tg::main_txn_lock(gitdir);
    // Wrapped in an optional so that the lock can be released in mid-test with `reset`.
    std::optional<tg::PathLockGuard> held(lock);
    std::thread waiter([&] {
        auto r = tg::with_index_lock(gitdir, folder, []() -> tolvane::Status { return {}; });
        EXPECT_TRUE(r);
    });
    // The count includes the holder, so 2 means that the waiter has joined the queue. Sleeping
    // only after that makes its wait last at least the full 1100 ms.
    ASSERT_TRUE(testing_support::poll_until([&] { return lock->queued() == 2; }));
    std::this_thread::sleep_for(1100ms);
    held.reset();
    // Joining first ensures that the waiter has finished logging before the capture is searched.
    waiter.join();
    EXPECT_TRUE(logs.contains("[git-timing] index lock wait took "));
    EXPECT_TRUE(logs.contains("ms in " + folder.string()));
    // The work itself is empty and quick, so only the wait is reported.
    EXPECT_FALSE(logs.contains("index lock work"));
}

}  // namespace
