// Account switches through the real sign-in with the fake sidecar running the first account's
// turns: the real checkpoint, counted and able to hold its first call, the shell's own window
// events, and a double only for the restore of an account's windows.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account_switch/account_switch.h"
#include "accounts/accounts.h"
#include "app/window_events.h"
#include "checkpoint/checkpoint.h"
#include "checkpoint/setup.h"
#include "fakes/memory_secret_store.h"
#include "platform/windows.h"
#include "private_folders/private_folders.h"
#include "private_folders/project_hash.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/loop_thread.h"
#include "support/poll.h"
#include "support/sidecar_harness.h"
#include "support/tree_snapshot.h"
#include "workspace_windows/workspace_windows.h"

namespace account_switch_testing {

using CheckpointHook = tolvane::Result<checkpoint::CreateCheckpointResult>(
    const std::string&, const std::filesystem::path&, const std::vector<std::string>&, const std::string&);

// The real checkpoint, counted; with `hold_first` its first call waits, once it has been given its
// repository, until `release`, so the next checkpoint of the conversation queues behind it.
class HeldCommits {
public:
    tolvane::Result<checkpoint::CreateCheckpointResult> commit(const std::string& folder,
                                                               const std::filesystem::path& gitdir,
                                                               const std::vector<std::string>& files,
                                                               const std::string& message) {
        {
            std::unique_lock<std::mutex> l(m_);
            const bool first = ++calls_ == 1;
            changed_.notify_all();
            if (first && held_) changed_.wait(l, [&] { return !held_; });
        }
        return checkpoint::take_checkpoint(folder, gitdir, files, message);
    }
    void hold_first() {
        std::lock_guard<std::mutex> l(m_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> l(m_);
            held_ = false;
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
    bool held_ = false;
};

// The harness's account is current with its two windows open; a settings window stays open
// beside them (it is no workspace window, so a switch neither closes it nor waits for it, and
// the process has a window left while the account changes). Window events go through the shell's
// own handler. The restore of an account's windows opens one window under the label the first
// account's conversation used, as a restore can.
class AccountSwitchFixture : public ::testing::Test {
protected:
    AccountSwitchFixture() {
        platform::set_window_event_hook([](platform::WindowEvent& e) { tolvane::on_window_event(e); });
    }
    ~AccountSwitchFixture() override {
        commits.release();  // before the harness waits for the pool
        platform::set_window_event_hook(nullptr);
        accounts::SWITCH.with([](accounts::Switch& s) { s = {}; });
    }

    void SetUp() override {
        ASSERT_TRUE(platform::create_window(testing_support::LoopThread::window_config("settings")));
        auto data = accounts::data_dir();
        ASSERT_TRUE(data.ok()) << data.error();
        auto root = private_folders::root_in(*data);
        ASSERT_TRUE(root.ok()) << root.error();
        key = private_folders::project_hash_str(h.workspace().string());
        first_root = *root;
        accounts_folder = data->parent_path().parent_path();
    }

    // The sign-in of `account` with reopening of windows, as after a browser sign-in, and the wait
    // until the switch has ended.
    void switch_to(const std::string& account) {
        restored = false;
        account_switch::sign_in(account, true);
        ASSERT_TRUE(testing_support::poll_until([&] {
            return restored.load() && !accounts::SWITCH.with([](const accounts::Switch& s) { return s.switching; });
        })) << "the switch to " << account << " did not end";
        ASSERT_EQ(accounts::current(), std::optional<std::string>(account));
    }

    // Two tool turns of the first account: the first one's checkpoint held, the second's queued.
    void two_tool_turns_with_the_first_checkpoint_held() {
        testing_support::write_file(h.workspace() / "notes.txt", "notes\n");
        commits.hold_first();
        for (int turn = 0; turn < 2; ++turn) {
            const std::string q = h.next_query_id();
            ASSERT_TRUE(h.send({h.query(q, "@fake tool-run-ok")}));
            ASSERT_TRUE(h.wait_window_event(testing_support::SidecarHarness::W1, "turn_close", q)) << "turn " << turn;
        }
        ASSERT_TRUE(commits.wait_calls(1)) << "the first checkpoint never started";
    }

    std::string commits_in_the_first_account() const {
        const std::filesystem::path gitdir = first_root / key / "git";
        return testing_support::git_ok(gitdir.parent_path(),
                                       {"--git-dir=" + gitdir.string(), "log", "--format=%s", "main"});
    }

    // What `account`'s workspaces folder holds of the first account's folder.
    bool holds_the_folder(const std::string& account) const {
        return std::filesystem::exists(accounts_folder / account / "data" / "workspaces" / key);
    }

    // Before the harness: a checkpoint task may use them until the harness's teardown has waited
    // for the pool.
    HeldCommits commits;
    testing_support::HookOverride<CheckpointHook> commit_hook{
        checkpoint::checkpoint_changes,
        [this](const std::string& folder, const std::filesystem::path& gitdir, const std::vector<std::string>& files,
               const std::string& message) { return commits.commit(folder, gitdir, files, message); }};
    testing_support::SidecarHarness h;
    testing_support::ScopedMemoryStore store;
    std::atomic<bool> restored{false};
    testing_support::HookOverride<void()> restore{tolvane::restore_windows, [this] {
                                                      (void)platform::create_window(
                                                          testing_support::LoopThread::window_config(
                                                              testing_support::SidecarHarness::W1));
                                                      restored = true;
                                                  }};
    std::string key;
    // The workspaces folder of the account current at the start.
    std::filesystem::path first_root;
    // The folder holding every account's own folder.
    std::filesystem::path accounts_folder;
};

}  // namespace account_switch_testing
