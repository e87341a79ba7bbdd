// Leaving a session on a real repository: the other session stays active, the active one leaves
// the window on its folder, the last one is replaced by a new session (or the failure is carried
// in the answer), the chats' titles are kept for resuming, and nothing is saved here.
#include "sessions/leave.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "checkpoint/fixture.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "open_transcripts/open_transcripts.h"
#include "persistence/persistence.h"
#include "private_folders/private_folders.h"
#include "resume_titles/resume_titles.h"
#include "runtime/git.h"
#include "sessions/session_changes.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "workspaces/workspaces.h"

namespace {
namespace leave_test {

namespace fs = std::filesystem;
constexpr const char* WINDOW = "main";

class LeaveSession : public ::testing::Test {
protected:
    tolvane::AppState& app() { return tolvane::managed::get<tolvane::AppState>(); }
    template <class F>
    auto with_main(F f) {
        auto windows = app().windows.lock();
        return f(windows->at(WINDOW));
    }
    void SetUp() override {
        tolvane::managed::manage(std::make_shared<open_transcripts::TranscriptState>());
        testing_support::write_file(ws.folder() / "a.txt", "one\n");
        first = ws.add_session("first-aaaaaa");
        second = ws.add_session("second-bbbbbb");
        ws.open_window(WINDOW, {first, second});
        with_main([](tolvane::WindowState& w) {
            for (auto& session : w.sessions) {
                tolvane::Conversation chat = tolvane::Conversation::create();
                chat.title = "Chat of " + session.id;
                chat.provider_sessions["claude"] = "harness-" + session.id;
                session.conversations.add(std::move(chat));
            }
        });
    }
    std::string id_of(const fs::path& worktree) { return worktree.filename().string(); }

    checkpoint_fixture::Workspace ws;
    fs::path first;
    fs::path second;
    std::atomic<int> saves{0};
    testing_support::HookOverride<void()> count_saves{persistence::save_windows, [this] { ++saves; }};
};

TEST_F(LeaveSession, AnotherActiveSessionStaysActiveAndTheTitlesAreKept) {
    with_main([&](tolvane::WindowState& w) { w.active_session_id = id_of(second); });
    auto context = sessions::leave_session(app(), WINDOW, id_of(first));
    ASSERT_TRUE(context) << context.error();
    EXPECT_EQ(context->active_session_id, id_of(second));
    EXPECT_EQ(context->folder, second.string());
    EXPECT_FALSE(context->replacement_error);
    with_main([&](tolvane::WindowState& w) {
        ASSERT_EQ(w.sessions.size(), 1u);
        EXPECT_EQ(w.sessions[0].id, id_of(second));
    });
    const std::string titles = testing_support::read_file(accounts::data_dir().value() / resume_titles::FILE_NAME);
    EXPECT_NE(titles.find("harness-" + id_of(first)), std::string::npos) << titles;
    EXPECT_NE(titles.find("Chat of " + id_of(first)), std::string::npos) << titles;
    EXPECT_EQ(saves.load(), 0);  // callers save
}

TEST_F(LeaveSession, LeavingTheActiveSessionShowsTheFolder) {
    with_main([&](tolvane::WindowState& w) { w.active_session_id = id_of(first); });
    auto context = sessions::leave_session(app(), WINDOW, id_of(first));
    ASSERT_TRUE(context) << context.error();
    EXPECT_EQ(context->folder, ws.folder().string());
    EXPECT_FALSE(context->active_session_id);
    EXPECT_FALSE(context->session_name);
    with_main([](tolvane::WindowState& w) { EXPECT_FALSE(w.active_session_id); });
}

TEST_F(LeaveSession, TheLastSessionIsReplacedByANewActiveOne) {
    ASSERT_TRUE(sessions::leave_session(app(), WINDOW, id_of(first)));
    auto context = sessions::leave_session(app(), WINDOW, id_of(second));
    ASSERT_TRUE(context) << context.error();
    std::string created;
    with_main([&](tolvane::WindowState& w) {
        ASSERT_EQ(w.sessions.size(), 1u);
        created = w.sessions[0].id;
        EXPECT_EQ(w.active_session_id, created);
        EXPECT_EQ(w.sessions[0].name, "Session one");
    });
    EXPECT_EQ(context->active_session_id, created);
    EXPECT_EQ(context->session_name, "Session one");
    ASSERT_EQ(context->conversations.size(), 1u);
    EXPECT_EQ(context->conversations[0].title, "New chat");
    EXPECT_FALSE(context->replacement_error);
    EXPECT_TRUE(fs::is_directory(context->folder));
    EXPECT_EQ(saves.load(), 1);  // the creation's own save
}

TEST_F(LeaveSession, AFailedReplacementIsCarriedInTheAnswer) {
    ASSERT_TRUE(sessions::leave_session(app(), WINDOW, id_of(first)));
    testing_support::LogCapture logs;
    with_main([](tolvane::WindowState& w) { w.auto_named_sessions = 0; });
    // A window with a folder but without an account: no `sessions` folder can be made.
    accounts::set_current(std::nullopt);
    auto context = sessions::leave_session(app(), WINDOW, id_of(second));
    accounts::set_current(std::string("tester"));
    ASSERT_TRUE(context) << context.error();
    ASSERT_TRUE(context->replacement_error);
    EXPECT_TRUE(logs.contains("[sessions] no session after the last deletion: " + *context->replacement_error));
    EXPECT_EQ(context->folder, ws.folder().string());
    EXPECT_FALSE(context->active_session_id);
    with_main([](tolvane::WindowState& w) { EXPECT_TRUE(w.sessions.empty()); });
}

TEST_F(LeaveSession, WithoutAFolderTheSessionGoesAndTheCallFails) {
    with_main([&](tolvane::WindowState& w) {
        w.active_session_id = id_of(first);
        w.workspace_folder.reset();
    });
    auto context = sessions::leave_session(app(), WINDOW, id_of(first));
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error(), "No working directory set");
    with_main([](tolvane::WindowState& w) { EXPECT_EQ(w.sessions.size(), 1u); });
    auto missing = sessions::leave_session(app(), "ghost", id_of(first));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Window not found");
}

// A discard killed part way in a folder whose name holds a line break (a name Linux allows) is
// finished at the next start like any other: its note reads back whole.
TEST(DiscardCutShort, AFolderWhoseNameHoldsALineBreakIsFinishedAtTheNextStart) {
    const fs::path parent = fs::temp_directory_path() / ("tolvane-line-break-" + std::to_string(::getpid()));
    fs::create_directories(parent);
    {
        checkpoint_fixture::Workspace ws(parent / "two\nlines\\n");
        testing_support::write_file(ws.folder() / "a.txt", "one\n");
        const fs::path worktree = ws.add_session("cut-cccccc");
        const std::string id = worktree.filename().string();
        ASSERT_TRUE(sessions::note_session_change(ws.gitdir(), {sessions::SessionChange::Kind::remove,
                                                                ws.folder().string(), id, "session/cut-cccccc",
                                                                worktree.string()}));
        // Killed once git had taken the worktree's `.git` file.
        fs::remove(worktree / ".git");
        sessions::finish_session_changes(private_folders::root().value());
        EXPECT_FALSE(fs::exists(worktree));
        EXPECT_EQ(ws.git_dir({"branch", "--list", "session/*"}), "");
        EXPECT_FALSE(fs::exists(ws.gitdir() / "session-changes" / id));
    }
    fs::remove_all(parent);
}

// The end of a removal whose git steps a time limit cut short (a disk turned slow): a look at the
// branch that git could not answer is no proof the branch is gone, so the note stays for the next
// start, which takes the branch out. Taken for gone, the note went and the branch stayed for good.
TEST(RemovalCutShort, ABranchGitCouldNotLookAtKeepsTheNote) {
    checkpoint_fixture::Workspace ws;
    testing_support::write_file(ws.folder() / "a.txt", "one\n");
    const fs::path worktree = ws.add_session("cut-dddddd");
    const std::string id = worktree.filename().string();
    const std::string branch = "session/cut-dddddd";
    ASSERT_TRUE(sessions::note_session_change(ws.gitdir(), {sessions::SessionChange::Kind::remove,
                                                            ws.folder().string(), id, branch, worktree.string()}));
    // The worktree went; every later git fails, as one its time limit ends does.
    ws.git_dir({"worktree", "remove", "--force", worktree.string()});
    const fs::path failing = ws.root() / "failing-git";
    testing_support::write_file(failing, "#!/bin/sh\necho 'git timed out' >&2\nexit 128\n");
    fs::permissions(failing, fs::perms::owner_all);
    runtime::store_resolved_git(runtime::Resolved{failing, {}, {}});
    sessions::finish_removal(ws.gitdir(), ws.folder().string(), id, branch, worktree.string());
    runtime::store_resolved_git(std::nullopt);
    EXPECT_EQ(ws.git_dir({"for-each-ref", "--format=%(refname:short)", "refs/heads/session/"}), branch);
    EXPECT_TRUE(fs::exists(ws.gitdir() / "session-changes" / id));
    // The next start finishes it.
    sessions::finish_session_changes(private_folders::root().value());
    EXPECT_EQ(ws.git_dir({"for-each-ref", "--format=%(refname:short)", "refs/heads/session/"}), "");
    EXPECT_FALSE(fs::exists(ws.gitdir() / "session-changes" / id));
}

}  // namespace leave_test
}  // namespace
