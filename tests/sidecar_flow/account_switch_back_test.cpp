// Account switches in a row through the real sign-in, with a previous account's checkpoint still
// pending: a checkpoint the first switch gave up on stays given up, even once its own account is
// current again, and one that was running when its account was left is never reported later.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "accounts/switch.h"
#include "checkpoint/checkpoint.h"
#include "checkpoint/setup.h"
#include "fakes/memory_secret_store.h"
#include "lib/window_events.h"
#include "lib/windows.h"
#include "platform/windows.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/loop_thread.h"
#include "support/poll.h"
#include "support/sidecar_harness.h"
#include "support/tree_snapshot.h"
#include "tolvane_git/project_hash.h"
#include "transcript/hooks/state.h"
#include "workspaces/workspaces.h"

namespace {
namespace account_switch_back_test {

namespace fs = std::filesystem;
using testing_support::HookOverride;
using testing_support::SidecarHarness;
using CheckpointHook = tolvane::Result<checkpoint::CreateCheckpointResult>(
    const std::string&, const fs::path&, const std::vector<std::string>&, const std::string&);

constexpr const char* SECOND_ACCOUNT = "second-account";
constexpr const char* THIRD_ACCOUNT = "third-account";

// The real checkpoint, counted; the first call waits, once it has its repository, until
// `release`, so the conversation's next checkpoint queues behind it.
class FirstCommitHeld {
public:
    tolvane::Result<checkpoint::CreateCheckpointResult> commit(const std::string& folder, const fs::path& gitdir,
                                                               const std::vector<std::string>& files,
                                                               const std::string& message) {
        {
            std::unique_lock<std::mutex> l(m_);
            const bool first = ++calls_ == 1;
            changed_.notify_all();
            if (first) changed_.wait(l, [&] { return released_; });
        }
        return checkpoint::take_checkpoint(folder, gitdir, files, message);
    }
    void release() {
        {
            std::lock_guard<std::mutex> l(m_);
            released_ = true;
        }
        changed_.notify_all();
    }
    bool wait_calls(std::size_t n) {
        std::unique_lock<std::mutex> l(m_);
        return changed_.wait_for(l, testing_support::harness_timeout, [&] { return calls_ >= n; });
    }
    std::size_t calls() {
        std::lock_guard<std::mutex> l(m_);
        return calls_;
    }

private:
    std::mutex m_;
    std::condition_variable changed_;
    std::size_t calls_ = 0;
    bool released_ = false;
};

// The harness's account is current with its windows open; a settings window stays open beside
// them, so the process keeps a window while the account changes. The restore of an account's
// windows opens one window under the label the first account's conversation used.
class AccountSwitchBack : public ::testing::Test {
protected:
    AccountSwitchBack() {
        platform::set_window_event_hook([](platform::WindowEvent& e) { tolvane::on_window_event(e); });
    }
    ~AccountSwitchBack() override {
        commits.release();  // before the harness waits for the pool
        platform::set_window_event_hook(nullptr);
        accounts::SWITCH.with([](accounts::Switch& s) { s = {}; });
    }

    void SetUp() override {
        ASSERT_TRUE(platform::create_window(testing_support::LoopThread::window_config("settings")));
        auto data = accounts::data_dir();
        ASSERT_TRUE(data.ok()) << data.error();
        auto root = workspaces::root_in(*data);
        ASSERT_TRUE(root.ok()) << root.error();
        key = tolvane_git::project_hash_str(h.workspace().string());
        gitdir = *root / key / "git";
        accounts_folder = data->parent_path().parent_path();
    }

    void switch_to(const std::string& account) {
        restored = false;
        accounts::sign_in(account, true);
        ASSERT_TRUE(testing_support::poll_until([&] {
            return restored.load() && !accounts::SWITCH.with([](const accounts::Switch& s) { return s.switching; });
        })) << "the switch to " << account << " did not end";
        ASSERT_EQ(accounts::current(), std::optional<std::string>(account));
    }

    // Two tool turns of the first account: the first one's checkpoint held, the second's queued.
    void two_tool_turns_with_the_first_checkpoint_held() {
        testing_support::write_file(h.workspace() / "notes.txt", "notes\n");
        for (int turn = 0; turn < 2; ++turn) {
            const std::string q = h.next_query_id();
            ASSERT_TRUE(h.send({h.query(q, "@fake tool-run-ok")}));
            ASSERT_TRUE(h.wait_window_event(SidecarHarness::W1, "turn_close", q)) << "turn " << turn;
        }
        ASSERT_TRUE(commits.wait_calls(1)) << "the first checkpoint never started";
    }

    std::string commits_in_the_first_account() const {
        return testing_support::git_ok(gitdir.parent_path(),
                                       {"--git-dir=" + gitdir.string(), "log", "--format=%s", "main"});
    }

    FirstCommitHeld commits;
    HookOverride<CheckpointHook> commit_hook{
        checkpoint::checkpoint_changes,
        [this](const std::string& folder, const fs::path& dir, const std::vector<std::string>& files,
               const std::string& message) { return commits.commit(folder, dir, files, message); }};
    HookOverride<std::chrono::milliseconds()> short_wait{transcript::hooks::switch_checkpoint_wait,
                                                          [] { return std::chrono::milliseconds(100); }};
    SidecarHarness h;
    testing_support::ScopedMemoryStore store;
    std::atomic<bool> restored{false};
    HookOverride<void()> restore{tolvane::restore_windows, [this] {
                                     (void)platform::create_window(
                                         testing_support::LoopThread::window_config(SidecarHarness::W1));
                                     restored = true;
                                 }};
    std::string key;
    fs::path gitdir;
    fs::path accounts_folder;
};

// Away and back while the first checkpoint still runs: the first switch gave the queued one up,
// so it commits nothing once the first account is current again, and the running one, though its
// account is current again, tells the window that now has its label nothing.
TEST_F(AccountSwitchBack, ACheckpointGivenUpStaysGivenUpWhenItsAccountReturns) {
    two_tool_turns_with_the_first_checkpoint_held();
    switch_to(SECOND_ACCOUNT);
    EXPECT_TRUE(h.wait_log(std::string("[transcript] checkpoints not written before the account changed: ") +
                           SidecarHarness::C));
    switch_to(SidecarHarness::ACCOUNT);

    const std::size_t events_before = h.window_events(SidecarHarness::W1).size();
    commits.release();
    EXPECT_TRUE(h.wait_log("[transcript] checkpoint of turn 2 dropped: the account changed"));
    ASSERT_TRUE(testing_support::wait_for_idle_pool(testing_support::harness_timeout));

    EXPECT_EQ(commits.calls(), 1u);
    EXPECT_EQ(h.window_events(SidecarHarness::W1).size(), events_before)
        << "a window of the returned account heard of a checkpoint from before the switches";
    EXPECT_EQ(commits_in_the_first_account(), "Changes\nInitial commit");
}

// Two switches in a row, the queued checkpoint still behind the held one: it commits nowhere.
TEST_F(AccountSwitchBack, TwoSwitchesInARowLeaveTheQueuedCheckpointGivenUp) {
    two_tool_turns_with_the_first_checkpoint_held();
    switch_to(SECOND_ACCOUNT);
    switch_to(THIRD_ACCOUNT);
    commits.release();
    EXPECT_TRUE(h.wait_log("[transcript] checkpoint of turn 2 dropped: the account changed"));
    ASSERT_TRUE(testing_support::wait_for_idle_pool(testing_support::harness_timeout));

    EXPECT_EQ(commits.calls(), 1u);
    EXPECT_EQ(commits_in_the_first_account(), "Changes\nInitial commit");
    for (const char* other : {SECOND_ACCOUNT, THIRD_ACCOUNT})
        EXPECT_FALSE(fs::exists(accounts_folder / other / "data" / "workspaces" / key)) << other;
}

}  // namespace account_switch_back_test
}  // namespace
