// The discard command on a real repository: the worktree, branch, worktree record and both
// per-session refs go, a worktree already deleted by hand is no obstacle, an unknown id changes
// nothing, and a discard of a window's last session never deadlocks with a Save of the same
// workspace waiting for the worktree lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "checkpoint/fixture.h"
#include "lib/app_state.h"
#include "commands/commands.h"
#include "lib/managed.h"
#include "persistence/persistence.h"
#include "sessions/leave.h"
#include "sessions/register.h"
#include "sessions/save.h"
#include "runtime/git.h"
#include "tolvane_git/runner_fixture.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "tolvane_git/locks.h"
#include "open_transcripts/open_transcripts.h"

namespace {
namespace lifecycle_commands_test {

namespace fs = std::filesystem;
using testing_support::call_command;
constexpr const char* WINDOW = "main";

class DiscardSession : public ::testing::Test {
protected:
    tolvane::AppState& app() { return tolvane::managed::get<tolvane::AppState>(); }
    template <class F>
    auto with_main(F f) {
        auto windows = app().windows.lock();
        return f(windows->at(WINDOW));
    }

    void SetUp() override {
        tolvane::managed::manage(std::make_shared<open_transcripts::TranscriptState>());
        sessions::detail::register_lifecycle_commands(commands);
        testing_support::write_file(ws.folder() / "a.txt", "one\n");
        gone = ws.add_session("gone-abc123");
        kept = ws.add_session("kept-def456");
        // The per-session refs older builds wrote beside the branch.
        ws.git_dir({"update-ref", "refs/tolvane/checkpoints--session--gone-abc123", "refs/heads/main"});
        ws.git_dir({"update-ref", "refs/tolvane/last-save--session--gone-abc123", "refs/heads/main"});
    }
    void open_with(const std::vector<fs::path>& sessions) {
        ws.open_window(WINDOW, sessions);
        with_main([](tolvane::WindowState& w) {
            w.sessions[0].branch = "session/gone-abc123";
            if (w.sessions.size() > 1) w.sessions[1].branch = "session/kept-def456";
        });
    }
    std::string id_of(const fs::path& worktree) { return worktree.filename().string(); }
    bool gone_is_gone() {
        const std::string refs = ws.git_dir({"for-each-ref", "--format=%(refname)"});
        const std::string worktrees = ws.git_dir({"worktree", "list", "--porcelain"});
        return !fs::exists(gone) && refs.find("gone-abc123") == std::string::npos &&
               worktrees.find(id_of(gone)) == std::string::npos;
    }

    checkpoint_fixture::Workspace ws;
    tolvane::Commands commands;
    fs::path gone;
    fs::path kept;
    std::atomic<int> saves{0};
    testing_support::HookOverride<void()> count_saves{persistence::save_windows, [this] { ++saves; }};
};

TEST_F(DiscardSession, RemovesWorktreeBranchAndRefsThenLeavesAndSaves) {
    open_with({gone, kept});
    with_main([&](tolvane::WindowState& w) { w.active_session_id = id_of(kept); });
    const auto answer = call_command(commands, "discard_session", {{"sessionId", id_of(gone)}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value.at("active_session_id"), id_of(kept));
    EXPECT_EQ(answer.value.at("folder"), kept.string());
    EXPECT_TRUE(gone_is_gone());
    EXPECT_TRUE(fs::exists(kept));
    with_main([&](tolvane::WindowState& w) {
        ASSERT_EQ(w.sessions.size(), 1u);
        EXPECT_EQ(w.sessions[0].id, id_of(kept));
    });
    EXPECT_EQ(saves.load(), 1);
}

TEST_F(DiscardSession, AWorktreeDeletedByHandIsStillDiscarded) {
    open_with({gone, kept});
    fs::remove_all(gone);
    const auto answer = call_command(commands, "discard_session", {{"sessionId", id_of(gone)}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_TRUE(gone_is_gone());
    with_main([](tolvane::WindowState& w) { EXPECT_EQ(w.sessions.size(), 1u); });
}

TEST_F(DiscardSession, AnUnknownSessionChangesNothing) {
    open_with({gone, kept});
    auto answer = call_command(commands, "discard_session", {{"sessionId", "session-none"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "Session not found");
    EXPECT_TRUE(fs::exists(gone));
    EXPECT_EQ(saves.load(), 0);
    with_main([](tolvane::WindowState& w) { w.workspace_folder.reset(); });
    answer = call_command(commands, "discard_session", {{"sessionId", id_of(gone)}});
    EXPECT_EQ(answer.value, "No working directory");
    app().windows.lock()->clear();
    answer = call_command(commands, "discard_session", {{"sessionId", id_of(gone)}});
    EXPECT_EQ(answer.value, "Window not found");
}

// The discard of a window's only session creates a replacement, which takes the gitdir's main
// lock. A Save of the same workspace takes the main lock first and then waits for the worktree
// lock. Held across the leave, the worktree lock would make each wait for the other for ever.
TEST_F(DiscardSession, ADiscardOfTheLastSessionAndAWaitingSaveBothFinish) {
    open_with({gone});
    std::promise<void> paused;
    std::promise<void> resume;
    std::shared_future<void> resumed = resume.get_future().share();
    testing_support::HookOverride<void(const std::string&)> pause(sessions::detail::after_discard_git_steps,
                                                                  [&](const std::string&) {
                                                                      paused.set_value();
                                                                      resumed.wait();
                                                                  });
    auto discarding = std::async(std::launch::async, [&] {
        return call_command(commands, "discard_session", {{"sessionId", id_of(gone)}}, std::chrono::minutes(5));
    });
    ASSERT_EQ(paused.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);

    // The Save's locks, in the Save's order: the main lock, then (waiting) the worktree lock.
    std::promise<void> main_held;
    auto saving = std::async(std::launch::async, [&] {
        tolvane_git::PathLockGuard main_lock(tolvane_git::main_txn_lock(ws.gitdir()));
        main_held.set_value();
        tolvane_git::PathLockGuard worktree_lock(tolvane_git::worktree_index_lock(gone));
        // The Save's work would run here; it holds both until its end.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    ASSERT_EQ(main_held.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    resume.set_value();

    // A generous guard against a deadlock, not a timing goal.
    const auto guard = std::chrono::seconds(120);
    if (saving.wait_for(guard) != std::future_status::ready || discarding.wait_for(guard) != std::future_status::ready) {
        ADD_FAILURE() << "the discard and the Save wait for each other";
        std::fflush(nullptr);
        std::_Exit(1);  // both threads are stuck for good: end the run instead of hanging
    }
    const auto answer = discarding.get();
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_TRUE(gone_is_gone());
    with_main([&](tolvane::WindowState& w) {
        ASSERT_EQ(w.sessions.size(), 1u);  // the replacement
        EXPECT_NE(w.sessions[0].id, id_of(gone));
        EXPECT_EQ(answer.value.at("active_session_id"), w.sessions[0].id);
    });
}

// The same with the real Save of the session being discarded. The fake git fails the discard's
// two "worktree" runs, so the worktree (and, checked out there, its branch) stays whole and the
// Save gets as far as its locks: the main lock, then the worktree lock.
TEST_F(DiscardSession, ADiscardOfTheLastSessionAndARealSaveOfItBothFinish) {
    open_with({gone});
    testing_support::write_file(gone / "b.txt", "from the session\n");
    const fs::path fake_state = ws.root() / "fake-git";
    fs::create_directories(fake_state);
    testing_support::write_file(fake_state / "config",
                                "FAKE_GIT_ACTION=silent-128\nFAKE_GIT_ON=worktree\nFAKE_GIT_TIMES=2\n");
    runtime::store_resolved_git(
        runtime::Resolved{runner_fixture::FAKE_GIT, {}, {{"FAKE_GIT_STATE", fake_state.string()}}});
    struct ResetGit {
        ~ResetGit() { runtime::store_resolved_git(std::nullopt); }
    } reset_git;

    std::promise<void> paused;
    std::promise<void> resume;
    std::shared_future<void> resumed = resume.get_future().share();
    testing_support::HookOverride<void(const std::string&)> pause(sessions::detail::after_discard_git_steps,
                                                                  [&](const std::string&) {
                                                                      paused.set_value();
                                                                      resumed.wait();
                                                                  });
    auto discarding = std::async(std::launch::async, [&] {
        return call_command(commands, "discard_session", {{"sessionId", id_of(gone)}}, std::chrono::minutes(5));
    });
    ASSERT_EQ(paused.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto saving = std::async(std::launch::async, [&] {
        return sessions::save_session(app(), WINDOW, id_of(gone), false);
    });
    // Held by the paused discard, the worktree lock would keep the Save waiting with the main lock
    // held; the discard goes on after the Save ended, or after a while when it cannot end.
    (void)saving.wait_for(std::chrono::seconds(10));
    resume.set_value();

    const auto guard = std::chrono::seconds(120);
    if (saving.wait_for(guard) != std::future_status::ready || discarding.wait_for(guard) != std::future_status::ready) {
        ADD_FAILURE() << "the discard and the Save wait for each other";
        std::fflush(nullptr);
        std::_Exit(1);  // both threads are stuck for good: end the run instead of hanging
    }
    const auto saved = saving.get();
    EXPECT_TRUE(saved) << saved.error();
    const auto answer = discarding.get();
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(testing_support::read_file(ws.folder() / "b.txt"), "from the session\n");
    with_main([&](tolvane::WindowState& w) {
        ASSERT_EQ(w.sessions.size(), 1u);  // the replacement
        EXPECT_NE(w.sessions[0].id, id_of(gone));
    });
}

}  // namespace lifecycle_commands_test
}  // namespace
