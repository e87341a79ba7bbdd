// Moving a window onto a folder in place, through the dispatcher, over a real private repository
// (`checkpoint_fixture::Workspace`) and real git: what the window takes from the new folder, which
// sessions it retires and what of them is deleted, the refusals, and session records that point
// outside this app's session folders, which must never reach a forced removal.
#include "workspace_open/working_directory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "checkpoint/fixture.h"
#include "commands/commands.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "persistence/persistence.h"
#include "platform/windows.h"
#include "private_folders/private_folders.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "support/loop_thread.h"
#include "workspace_list/workspace_list.h"
#include "workspace_open/commands.h"
#include "workspaces/record.h"

namespace {
namespace working_directory_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::LoopThread;

// Keeps the order of the sessions, so comparing the result with a vector checks their order as
// well as their ids.
std::vector<std::string> ids_of(const std::vector<tolvane::Session>& sessions) {
    std::vector<std::string> ids;
    for (const auto& session : sessions) ids.push_back(session.id);
    return ids;
}

// The id doubles as the name and gives the branch, so "session-a" is saved on "session/session-a".
// The worktree path is stored as given and need not exist, which is how tests make a record whose
// worktree is gone.
project_records::PersistedSession saved_session(const std::string& id, const fs::path& worktree) {
    return {.id = id, .name = id, .branch = "session/" + id, .worktree_path = worktree.string()};
}

// Runs the command through the same dispatcher call for each path, with the window save and the
// workspace list entry replaced by counters. The last two tests skip the dispatcher and call
// change_folder and FolderState::load directly.
class SetWorkingDirectory : public ::testing::Test {
protected:
    void SetUp() override { workspace_open::register_commands(commands); }

    tolvane::AppState& app() { return tolvane::managed::get<tolvane::AppState>(); }
    testing_support::CommandAnswer set(const std::string& path) {
        return testing_support::call_command(commands, "set_working_directory", {{"path", path}});
    }
    // Returns a copy, so a test can hold on to the state as it was at one moment. A later command
    // does not show in it, and the window has to be fetched again.
    tolvane::WindowState window(const std::string& label) {
        // at() does not add a missing label, so this lookup cannot itself create the entry that a
        // test expects the command to have made.
        return app().windows.with([&](auto& windows) { return windows.at(label); });
    }
    std::set<std::string> retired() {
        return app().retired_sessions.with([](auto& ids) { return ids; });
    }
    // Gives the sessions of a window opened by the fixture their branches.
    void name_branches(const std::string& label, const std::vector<std::string>& branches) {
        // Pairs branches with sessions by position. A shorter list leaves the remaining sessions
        // as they were, and a longer one fails in at().
        app().windows.with([&](auto& windows) {
            auto& sessions = windows.at(label).sessions;
            for (std::size_t i = 0; i < branches.size(); ++i) sessions.at(i).branch = branches.at(i);
        });
    }
    void save_record(const fs::path& folder, const project_records::ProjectState& state) {
        // A failed ASSERT returns only from this helper. The calling test is marked as failed but
        // keeps running.
        ASSERT_TRUE(workspaces::update(folder.string(), [&](workspaces::WorkspaceFile& file) { file.state = state; })
                        .ok());
    }
    // Reads the record from the app's private folder for the workspace, not from the workspace
    // itself, so it still works after a test has deleted the workspace folder. The checks are
    // EXPECTs because ASSERT needs a function returning void.
    std::vector<std::string> saved_ids(const fs::path& folder) {
        auto dir = private_folders::workspace_dir(folder.string());
        EXPECT_TRUE(dir.ok());
        auto file = workspaces::read(*dir / workspaces::RECORD_FILE);
        EXPECT_TRUE(file.ok());
        std::vector<std::string> ids;
        if (file.ok())
            for (const auto& session : file->state.sessions) ids.push_back(session.id);
        return ids;
    }
    bool has(const std::string& listing, const std::string& text) { return listing.find(text) != std::string::npos; }

    checkpoint_fixture::Workspace ws;
    tolvane::Commands commands;
    // Declared before the override whose lambda increments it. Members are destroyed in reverse
    // order, so the counter outlives the lambda that refers to it; the same holds for the opened
    // list below.
    int saves = 0;
    testing_support::HookOverride<void()> save{persistence::save_windows, [this] { ++saves; }};
    std::vector<fs::path> opened;
    testing_support::HookOverride<void(const fs::path&)> record{
        workspace_list::record_workspace_opened, [this](const fs::path& folder) { opened.push_back(folder); }};
};

// Covers the whole path of a move without anything to leave: the saved record is looked up, its
// sessions are rebuilt, the window takes the saved settings, and the window list is saved once.
TEST_F(SetWorkingDirectory, AnEmptyWindowTakesTheFolderSavedState) {
    LoopThread loop;
    const fs::path next = ws.root() / "next";
    // Only a and c get a directory. The record of b stays in the saved state but must not come
    // back as a session.
    fs::create_directories(next / "wt" / "session-a");
    fs::create_directories(next / "wt" / "session-c");
    project_records::ProjectState state;
    state.sessions = {saved_session("session-a", next / "wt" / "session-a"),
                      saved_session("session-b", next / "wt" / "session-b"),  // its worktree was deleted
                      saved_session("session-c", next / "wt" / "session-c")};
    // The last of the three, behind the one that is dropped. Finding it active afterwards shows
    // that the choice follows the id and not a position in the list.
    state.active_session_id = "session-c";
    state.referenced_folders = {{.id = "ref-1", .path = ws.folder().string(), .label = "Docs"}};
    state.always_allowed = {"Bash(git status)"};
    state.auto_named_sessions = 4;
    // The record is filed under the real path while the command is given the link, so the saved
    // state has to be found for the folder the link leads to.
    save_record(next, state);
    fs::create_directory_symlink(next, ws.root() / "next-link");

    // Given through a link: the window and the workspace list hold the canonical folder.
    const auto answer = set((ws.root() / "next-link").string());
    ASSERT_TRUE(answer.ok) << answer.value;
    // Success carries no data, only a JSON null. What the move did can be seen only in the app
    // state and the hooks.
    EXPECT_EQ(answer.value, nullptr);

    const tolvane::WindowState main = window("main");
    EXPECT_EQ(main.workspace_folder, next);
    EXPECT_EQ(main.working_folder, next);
    EXPECT_EQ(ids_of(main.sessions), (std::vector<std::string>{"session-a", "session-c"}));
    // The saved records hold no conversations, yet each rebuilt session ends up with one open, so
    // no session comes back without a tab.
    for (const auto& session : main.sessions) EXPECT_EQ(session.conversations.open.size(), 1u) << session.id;
    EXPECT_EQ(main.active_session_id, "session-c");
    EXPECT_EQ(main.referenced_folders, state.referenced_folders);
    EXPECT_EQ(main.always_allowed, state.always_allowed);
    EXPECT_EQ(main.auto_named_sessions, 4u);
    // The window's own conversation list, separate from those of its sessions, started empty. It
    // gets a single new chat that is both open and active.
    ASSERT_EQ(main.conversations.conversations.size(), 1u);
    EXPECT_EQ(main.conversations.conversations[0].title, "New chat");
    EXPECT_EQ(main.conversations.open, std::vector<std::string>{main.conversations.conversations[0].id});
    EXPECT_EQ(main.conversations.active_id, main.conversations.conversations[0].id);
    EXPECT_EQ(opened, std::vector<fs::path>{next});
    EXPECT_EQ(saves, 1);
    EXPECT_TRUE(retired().empty());
    loop.post_and_wait([] {});  // the title was posted before the answer
    EXPECT_EQ(platform::window("main")->title, "next — Tolvane Desktop");
}

// Both sessions leave the window, but only the one no other window holds is deleted, and that one
// completely: worktree, branch, both refs, and its entry in the old folder's record.
TEST_F(SetWorkingDirectory, LeavingAMissingFolderDeletesTheSessionsNoOtherWindowHolds) {
    const fs::path own = ws.add_session("own-abc123"), shared = ws.add_session("shared-def456");
    const std::vector<std::string> branches = {"session/own-abc123", "session/shared-def456"};
    for (const std::string& branch : branches) {
        // Turns the branch into the flat ref name by replacing its slash. For
        // "session/own-abc123", substr(0, 7) is "session" and substr(8) is "own-abc123", giving
        // "checkpoints--session--own-abc123".
        ws.git_dir({"update-ref", "refs/tolvane/checkpoints--" + branch.substr(0, 7) + "--" + branch.substr(8), "main"});
        ws.git_dir({"update-ref", "refs/tolvane/last-save--" + branch.substr(0, 7) + "--" + branch.substr(8), "main"});
    }
    ws.open_window("main", {own, shared});
    name_branches("main", branches);
    ws.open_window("window-2", {shared});
    name_branches("window-2", {branches[1]});
    project_records::ProjectState state;
    // Built from the live sessions after their branches were named, so the saved record agrees
    // with the window on ids, paths and branches.
    for (const auto& session : window("main").sessions) state.sessions.push_back(project_records::PersistedSession::of(session));
    save_record(ws.folder(), state);
    const std::string own_id = own.filename().string(), shared_id = shared.filename().string();
    // Both ids must be there before the move. Without this check, finding only the shared one
    // later would not show that the other was removed.
    ASSERT_EQ(saved_ids(ws.folder()), (std::vector<std::string>{own_id, shared_id}));
    fs::remove_all(ws.folder());  // the folder went missing; the user points the window elsewhere
    const fs::path next = ws.root() / "next";
    fs::create_directories(next);

    const auto answer = set(next.string());
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, nullptr);

    // Asks git which worktrees it still has registered. The directory checks below are separate,
    // because a deleted directory can stay registered.
    const std::string worktrees = ws.git_dir({"worktree", "list", "--porcelain"});
    EXPECT_FALSE(has(worktrees, own.string())) << worktrees;
    EXPECT_TRUE(has(worktrees, shared.string())) << worktrees;
    EXPECT_FALSE(fs::exists(own));
    EXPECT_TRUE(fs::is_directory(shared));
    const std::string refs = ws.git_dir({"for-each-ref", "--format=%(refname)"});
    // for-each-ref sorts by ref name, so the whole listing can be compared at once. That also
    // catches a leftover ref or a shared one that was wrongly deleted.
    EXPECT_EQ(refs,
              "refs/heads/main\n"
              "refs/heads/session/shared-def456\n"
              "refs/tolvane/checkpoints--session--shared-def456\n"
              "refs/tolvane/last-save--session--shared-def456");
    EXPECT_EQ(saved_ids(ws.folder()), std::vector<std::string>{shared_id});
    // The shared session is missing here because it is still alive in the other window; retiring
    // it would mark a session in use as one that may not return.
    EXPECT_EQ(retired(), std::set<std::string>{own_id});

    const tolvane::WindowState main = window("main");
    EXPECT_EQ(main.workspace_folder, next);
    EXPECT_TRUE(main.sessions.empty());
    EXPECT_EQ(main.active_session_id, std::nullopt);
    EXPECT_EQ(ids_of(window("window-2").sessions), std::vector<std::string>{shared_id});
    EXPECT_EQ(opened, std::vector<fs::path>{next});
    EXPECT_EQ(saves, 1);
}

// Three records, each failing in a different way: a path outside the app data, a link that leads
// outside, and a proper session folder with a branch that is not a session branch. None may be
// deleted, and the move itself still succeeds.
TEST_F(SetWorkingDirectory, RecordsPointingOutsideTheAppSessionFoldersLeaveThemInPlace) {
    testing_support::LogCapture log(logging::Level::warn);
    // A real worktree of the private repository, outside the app data, in a path that looks like
    // a session folder.
    const fs::path outside = ws.root() / "elsewhere" / "workspaces" / "0123abcd" / "sessions" / "session-out";
    // A worktree git really knows, so git itself would agree to a forced removal. Only the app's
    // own check on the path keeps it in place.
    ws.git_dir({"worktree", "add", "-q", "-b", "session/out-aaa111", outside.string(), "main"});
    // An untracked file, which a forced worktree removal would take along. Reading it back later
    // shows that the contents survived, not just the directory.
    testing_support::write_file(outside / "keep.txt", "mine");
    // A link in this app's session folder to another real worktree outside it.
    const fs::path target = ws.root() / "elsewhere" / "linked";
    ws.git_dir({"worktree", "add", "-q", "-b", "session/link-bbb222", target.string(), "main"});
    // The session is added to learn where this app keeps its session folders. It is never put into
    // the window, so its branch must still be listed at the end.
    const fs::path link = ws.add_session("inner-ccc333").parent_path() / "session-link";
    fs::create_directory_symlink(target, link);
    // A session folder of this app whose record names a branch that is no session branch.
    const fs::path inner = link.parent_path() / "session-inner";
    ws.git_dir({"worktree", "add", "-q", "-b", "session/inner-ddd444", inner.string(), "main"});

    ws.open_window("main", {outside, link, inner});
    // The third worktree is checked out on "session/inner-ddd444", but its record says "main". The
    // path alone would pass, so this case depends on the branch check.
    name_branches("main", {"session/out-aaa111", "session/link-bbb222", "main"});
    const fs::path next = ws.root() / "next";
    fs::create_directories(next);

    const auto answer = set(next.string());
    ASSERT_TRUE(answer.ok) << answer.value;

    EXPECT_EQ(testing_support::read_file(outside / "keep.txt"), "mine");
    // In a linked worktree .git is normally a file that points to the repository, not a directory.
    // Either form counts as the worktree being intact.
    EXPECT_TRUE(fs::is_directory(target / ".git") || fs::is_regular_file(target / ".git"));
    // The link itself has to stay too, not only the worktree it points to.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(inner / ".git"));
    const std::string refs = ws.git_dir({"for-each-ref", "--format=%(refname)", "refs/heads"});
    EXPECT_EQ(refs,
              "refs/heads/main\n"
              "refs/heads/session/inner-ccc333\n"
              "refs/heads/session/inner-ddd444\n"
              "refs/heads/session/link-bbb222\n"
              "refs/heads/session/out-aaa111");
    // One line for each session, in the window's order. The record with the wrong branch is
    // reported in the same words as the two with wrong paths.
    const std::vector<std::string> expected = {
        "workspace: left session session-out in place: " + outside.string() + " is not a session folder of this app",
        "workspace: left session session-link in place: " + link.string() + " is not a session folder of this app",
        "workspace: left session session-inner in place: " + inner.string() + " is not a session folder of this app",
    };
    // Compares the full list of captured messages, so an additional warning, such as one from a
    // failed git call, would fail the test.
    EXPECT_EQ(log.messages(), expected);
    // The three are retired all the same: gone from the window, never to come back.
    EXPECT_EQ(retired(), (std::set<std::string>{"session-out", "session-link", "session-inner"}));
    // The fixture's own session stays registered; the worktrees left in place are still git's.
    EXPECT_TRUE(has(ws.git_dir({"worktree", "list", "--porcelain"}), outside.string()));
}

// No window is opened first, so the command starts without an entry for "main". The entry made by
// the first refusal stays for the later cases, which check that it remains empty.
TEST_F(SetWorkingDirectory, RefusalsLeaveTheWindowAsItWas) {
    testing_support::write_file(ws.root() / "notes.txt", "x");
    const struct {
        fs::path path;
        std::string error;
    } cases[] = {
        {ws.root() / "notes.txt", "[rs:workspace_open::set_working_directory] That isn't a folder"},
        {ws.root() / "gone", "[rs:workspace_open::set_working_directory] That workspace has moved or been deleted"},
        // Relative to the process's folder, and cut at a NUL byte to an existing folder.
        {"next", "[rs:workspace_open::set_working_directory] That workspace has moved or been deleted"},
        {ws.root().string() + std::string(1, '\0'),
         "[rs:workspace_open::set_working_directory] That workspace has moved or been deleted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        const auto answer = set(c.path.string());
        EXPECT_FALSE(answer.ok);
        // On a refusal the value holds the error text, prefixed with the command's name, in place
        // of the null of a success.
        EXPECT_EQ(answer.value, c.error);
        // A window without an entry gets one, even when refused.
        const tolvane::WindowState main = window("main");
        EXPECT_EQ(main.workspace_folder, std::nullopt);
        EXPECT_TRUE(main.conversations.conversations.empty());
    }
    // Checked after the loop, so it covers all four refusals together.
    EXPECT_EQ(saves, 0);
    EXPECT_TRUE(opened.empty());
}

// A window with an active session is not moved, and the command reports success instead of an
// error.
TEST_F(SetWorkingDirectory, AWindowWorkingInASessionKeepsItsFolderWhateverThePath) {
    const fs::path session = ws.add_session("busy-eee555");
    ws.open_window("main", {session});
    // This is what makes the window busy. Sessions alone do not, as the tests above move windows
    // that hold some. The session id is the name of its folder.
    app().windows.with([&](auto& windows) { windows.at("main").active_session_id = session.filename().string(); });
    fs::create_directories(ws.root() / "next");
    testing_support::write_file(ws.root() / "notes.txt", "x");
    // A valid folder, a missing one and a file. The last two are refused for an idle window but
    // succeed here, so the active session has to be checked before the path.
    for (const fs::path& path : {ws.root() / "next", ws.root() / "gone", ws.root() / "notes.txt"}) {
        SCOPED_TRACE(path.string());
        const auto answer = set(path.string());
        ASSERT_TRUE(answer.ok) << answer.value;
        EXPECT_EQ(answer.value, nullptr);
        EXPECT_EQ(window("main").workspace_folder, ws.folder());
    }
    EXPECT_EQ(saves, 0);
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(retired().empty());
    EXPECT_TRUE(fs::is_directory(session));
}

// Naming the folder already shown is not a move: no session is retired, no worktree is deleted,
// and the workspace list gets no new entry. The window is only given a conversation if it lacks
// one.
TEST_F(SetWorkingDirectory, SettingTheShownFolderAgainChangesNothing) {
    testing_support::LogCapture log(logging::Level::warn);
    const fs::path session = ws.add_session("stay-fff666");
    ws.open_window("main", {session});
    fs::remove_all(ws.folder());  // missing: still no check of the path
    const auto answer = set(ws.folder().string());
    ASSERT_TRUE(answer.ok) << answer.value;
    const tolvane::WindowState main = window("main");
    EXPECT_EQ(main.workspace_folder, ws.folder());
    EXPECT_EQ(ids_of(main.sessions), std::vector<std::string>{session.filename().string()});
    EXPECT_EQ(main.conversations.open.size(), 1u);  // the window had no tab
    EXPECT_TRUE(fs::is_directory(session));
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(retired().empty());
    // One save even though the folder stayed the same, since the window gained a conversation.
    EXPECT_EQ(saves, 1);
    EXPECT_TRUE(log.messages().empty());

    // Again with its tab: no second conversation.
    ASSERT_TRUE(set(ws.folder().string()).ok);
    EXPECT_EQ(window("main").conversations.conversations.size(), 1u);
}

// Calls change_folder directly on hand-made states. The set {"theirs"} stands for sessions held by
// other windows, and the last argument for ids already retired.
TEST_F(SetWorkingDirectory, ChangeFolderKeepsOnlyAnActiveSessionThatCameBack) {
    const auto session = [](const std::string& id) {
        tolvane::Session s;
        s.id = id;
        s.branch = "session/" + id;
        s.worktree_path = "/data/" + id;
        return s;
    };
    // An active id survives only if it is among the sessions the window ends up with. "z" was
    // never rebuilt, and a retired "b" is dropped from the list, so both leave no active session.
    const struct {
        const char* name;
        std::optional<std::string> saved_active;
        std::set<std::string> retired;
        std::vector<std::string> sessions;
        std::optional<std::string> active;
    } cases[] = {
        {"rebuilt", "b", {}, {"a", "b"}, "b"},
        {"not rebuilt", "z", {}, {"a", "b"}, std::nullopt},
        {"retired", "b", {"b"}, {"a"}, std::nullopt},
        {"none saved", std::nullopt, {}, {"a", "b"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tolvane::WindowState window;
        window.sessions = {session("mine"), session("theirs")};
        window.active_session_id = "mine";
        // The window has "p" and the folder's state has "q". Afterwards only "p" may remain, so
        // this setting belongs to the window and is not taken from the folder.
        window.last_setup["p"] = {};
        // Two open conversations before the change, so the single one expected afterwards shows
        // that the old tabs were replaced and not added to.
        window.conversations.add(tolvane::Conversation::create());
        window.conversations.add(tolvane::Conversation::create());
        workspace_open::FolderState folder;
        folder.state.active_session_id = c.saved_active;
        folder.state.last_setup["q"] = {};
        folder.sessions = {session("a"), session("b")};
        // Returns the sessions the caller has to clean up. The window held "mine" and "theirs";
        // the second is in use elsewhere, so only "mine" comes back, with the path and branch
        // needed to delete it.
        const auto left = workspace_open::change_folder(window, folder, {"theirs"}, c.retired);
        EXPECT_EQ(left, (std::vector<workspace_open::RetiredSession>{
                            {.id = "mine", .worktree_path = "/data/mine", .branch = "session/mine"}}));
        EXPECT_EQ(ids_of(window.sessions), c.sessions);
        EXPECT_EQ(window.active_session_id, c.active);
        EXPECT_EQ(window.conversations.open.size(), 1u);
        EXPECT_EQ(window.last_setup.size(), 1u);
        EXPECT_TRUE(window.last_setup.contains("p"));
    }
}

TEST_F(SetWorkingDirectory, AFolderBringsAtMostTwoHundredSessions) {
    // Both lookups find nothing, so sessions are rebuilt without stored conversations or a last
    // turn, and the test depends only on the records and their folders.
    const project_records::ConversationLoader load = [](const std::string&) { return std::nullopt; };
    const project_records::LastTurnLookup last_turn = [](const std::string&) { return std::nullopt; };
    // A folder with no saved record loads as an empty state, not as a failure.
    const auto empty = workspace_open::FolderState::load(std::nullopt, load, last_turn);
    EXPECT_TRUE(empty.sessions.empty());
    EXPECT_EQ(empty.state.active_session_id, std::nullopt);
    EXPECT_EQ(empty.state.auto_named_sessions, 0u);

    project_records::ProjectState state;
    state.sessions.push_back(saved_session("session-0", ws.root() / "gone"));  // skipped, not counted
    // All of these share one existing folder, since loading here only needs the path to be there.
    // With session-0 that makes 1 + 202 = 203 records.
    for (int i = 1; i <= 202; ++i) state.sessions.push_back(saved_session("session-" + std::to_string(i), ws.folder()));
    const auto folder = workspace_open::FolderState::load(state, load, last_turn);
    // An ASSERT, because front() and back() below need a list that is not empty. Had the skipped
    // session-0 counted towards the limit, the last one would be session-199 instead of
    // session-200.
    ASSERT_EQ(folder.sessions.size(), workspace_open::SESSION_LIMIT);
    EXPECT_EQ(folder.sessions.front().id, "session-1");
    EXPECT_EQ(folder.sessions.back().id, "session-200");
    // The limit applies to the rebuilt sessions only. The loaded state still carries all 203
    // records, including the skipped one and the two beyond the limit.
    EXPECT_EQ(folder.state.sessions.size(), 203u);
}

}  // namespace working_directory_test
}  // namespace
