// An account switch through the sign-in that the browser sign-in calls, with the fake sidecar
// running the previous account's turns: the windows close through the close guard and the shell's
// window events, the last one gone applies the new account on the main thread. Nothing of the
// previous account keeps writing afterwards: its open turn is closed in its own log, its log is
// unlocked, and a checkpoint queued before the switch lands in its own repository or nowhere.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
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
#include "transcript/writer.h"
#include "workspaces/workspaces.h"

namespace {
namespace account_switch_flow_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::HookOverride;
using testing_support::SidecarHarness;
using CheckpointHook = tolvane::Result<checkpoint::CreateCheckpointResult>(
    const std::string&, const fs::path&, const std::vector<std::string>&, const std::string&);

constexpr const char* OTHER_ACCOUNT = "other-account";

std::vector<json> json_lines(const fs::path& file) {
    std::vector<json> out;
    const std::string bytes = testing_support::read_file(file);
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        if (end == std::string::npos) end = bytes.size();
        if (end > start) out.push_back(json::parse(bytes.substr(start, end - start)));
        start = end + 1;
    }
    return out;
}

// The real checkpoint, counted; with `hold_first` its first call waits, once it has been given its
// repository, until `release`, so the next checkpoint of the conversation queues behind it.
class HeldCommits {
public:
    tolvane::Result<checkpoint::CreateCheckpointResult> commit(const std::string& folder, const fs::path& gitdir,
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
// beside them (it is no workspace window, so the switch neither closes it nor waits for it, and
// the process has a window left while the account changes). Window events go through the shell's
// own handler. Only the restore of the new account's windows is a double.
class AccountSwitchFlow : public ::testing::Test {
protected:
    AccountSwitchFlow() {
        platform::set_window_event_hook([](platform::WindowEvent& e) { tolvane::on_window_event(e); });
    }
    ~AccountSwitchFlow() override {
        commits.release();  // before the harness waits for the pool
        platform::set_window_event_hook(nullptr);
        accounts::SWITCH.with([](accounts::Switch& s) { s = {}; });
    }

    void SetUp() override {
        ASSERT_TRUE(platform::create_window(testing_support::LoopThread::window_config("settings")));
        key = tolvane_git::project_hash_str(h.workspace().string());
        auto data = accounts::data_dir();
        ASSERT_TRUE(data.ok()) << data.error();
        auto root = workspaces::root_in(*data);
        ASSERT_TRUE(root.ok()) << root.error();
        previous_root = *root;
        other_workspaces = data->parent_path().parent_path() / OTHER_ACCOUNT / "data" / "workspaces";
    }

    // The sign-in of another account with reopening of windows, as after a browser sign-in, and
    // the wait until the switch has ended.
    void switch_to_other_account() {
        accounts::sign_in(OTHER_ACCOUNT, true);
        ASSERT_TRUE(testing_support::poll_until([&] {
            return restored.load() && !accounts::SWITCH.with([](const accounts::Switch& s) { return s.switching; });
        })) << "the switch did not end";
        ASSERT_EQ(accounts::current(), std::optional<std::string>(OTHER_ACCOUNT));
        EXPECT_FALSE(platform::window_exists(SidecarHarness::W2));
    }

    bool no_writer_left() {
        return transcript::hooks::state().writers.with(
            [](const transcript::hooks::Writers& writers) { return writers.empty(); });
    }

    // What the new account's workspaces folder holds of the previous account's folder.
    bool other_account_holds_the_folder() const { return fs::exists(other_workspaces / key); }

    // Before the harness: a checkpoint task may use them until the harness's teardown has waited
    // for the pool.
    HeldCommits commits;
    HookOverride<CheckpointHook> commit_hook{
        checkpoint::checkpoint_changes,
        [this](const std::string& folder, const fs::path& gitdir, const std::vector<std::string>& files,
               const std::string& message) { return commits.commit(folder, gitdir, files, message); }};
    SidecarHarness h;
    testing_support::ScopedMemoryStore store;
    std::atomic<bool> restored{false};
    // The new account's first window takes a label the previous account used, as a restore can.
    HookOverride<void()> restore{tolvane::restore_windows, [this] {
                                     (void)platform::create_window(
                                         testing_support::LoopThread::window_config(SidecarHarness::W1));
                                     restored = true;
                                 }};
    std::string key;
    fs::path previous_root;
    fs::path other_workspaces;
};

TEST_F(AccountSwitchFlow, ThePreviousAccountsOpenTurnIsClosedInItsLogAndTheLogIsUnlocked) {
    const std::string q = h.next_query_id();
    ASSERT_EQ(h.record_request(q, "List the files"), std::optional<std::uint64_t>(1));
    ASSERT_TRUE(h.send({h.query(q, "@fake ask-permission")}));
    ASSERT_TRUE(h.wait_window_event(SidecarHarness::W1, "ask", q)) << "the ask never reached w1";
    const fs::path log = h.transcript_dir() / "log.jsonl";

    switch_to_other_account();

    EXPECT_TRUE(no_writer_left());
    // The turn that waited on the ask ends in the previous account's log, as aborted and
    // interrupted, before that log is let go.
    const std::vector<json> records = json_lines(log);
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[records.size() - 2]["t"], "end");
    EXPECT_EQ(records[records.size() - 2]["st"], "aborted");
    EXPECT_EQ(records.back()["t"], "note");
    EXPECT_EQ(records.back()["rsn"], "interrupted");

    auto again = transcript::Writer::open(previous_root, key, SidecarHarness::C, "test", 1);
    EXPECT_TRUE(again.ok()) << (again ? std::string() : again.error().text());
    EXPECT_FALSE(other_account_holds_the_folder());
}

// A tool turn's checkpoint, held after it was given its repository, and the next turn's queued
// behind it when the switch begins: the switch waits its bounded time, names the conversation and
// goes on. The held one then commits into the previous account's repository without telling the
// new account's window that took its window's label, the queued one commits nothing, and the new
// account's data holds nothing of the previous account's folder.
TEST_F(AccountSwitchFlow, ACheckpointQueuedBeforeTheSwitchLandsInThePreviousAccountsRepositoryOrNowhere) {
    testing_support::write_file(h.workspace() / "notes.txt", "notes\n");
    commits.hold_first();
    for (int turn = 0; turn < 2; ++turn) {
        const std::string q = h.next_query_id();
        ASSERT_TRUE(h.send({h.query(q, "@fake tool-run-ok")}));
        ASSERT_TRUE(h.wait_window_event(SidecarHarness::W1, "turn_close", q)) << "turn " << turn;
    }
    ASSERT_TRUE(commits.wait_calls(1)) << "the first checkpoint never started";

    HookOverride<std::chrono::milliseconds()> short_wait{transcript::hooks::switch_checkpoint_wait,
                                                          [] { return std::chrono::milliseconds(100); }};
    switch_to_other_account();
    EXPECT_TRUE(h.wait_log(std::string("[transcript] checkpoints not written before the account changed: ") +
                           SidecarHarness::C));

    const std::size_t events_before = h.window_events(SidecarHarness::W1).size();
    commits.release();
    EXPECT_TRUE(h.wait_log("[transcript] checkpoint of turn 1 written after the account changed: not reported"));
    EXPECT_TRUE(h.wait_log("[transcript] checkpoint of turn 2 dropped: the account changed"));
    ASSERT_TRUE(testing_support::wait_for_idle_pool(testing_support::harness_timeout));

    EXPECT_EQ(commits.calls(), 1u);
    EXPECT_EQ(h.window_events(SidecarHarness::W1).size(), events_before)
        << "the new account's window heard of the previous account's checkpoint";
    const fs::path gitdir = previous_root / key / "git";
    EXPECT_EQ(testing_support::git_ok(previous_root, {"--git-dir=" + gitdir.string(), "log", "--format=%s", "main"}),
              "Changes\nInitial commit");
    EXPECT_FALSE(other_account_holds_the_folder());
}

}  // namespace account_switch_flow_test
}  // namespace
