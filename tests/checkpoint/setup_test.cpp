// Finding a folder's private repository, the set-up commands through the dispatcher (with the
// calling window's folder check), and the per-turn checkpoint's real default.
#include <gtest/gtest.h>

#include <future>

#include "accounts/accounts.h"
#include "checkpoint/checkpoint.h"
#include "checkpoint/commands.h"
#include "checkpoint/fixture.h"
#include "checkpoint/setup.h"
#include "commands/commands.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "platform/folders.h"
#include "private_folders/private_folders.h"
#include "support/files.h"
#include "workspaces/first_run.h"

namespace {
namespace setup_test {

using namespace checkpoint;
using checkpoint_fixture::must_git;
using checkpoint_fixture::Workspace;
using nlohmann::json;
namespace fs = std::filesystem;
using testing_support::write_file;

// Runs the checkpoint commands by name through a command table, and calls the repository lookup
// and the checkpoint functions directly where no window should matter. The commands that write
// compare the path they are given with the folders the shared AppState holds for the calling
// window, so a test opens a window there before it expects one to succeed, and reads this text
// when the folder is not shown. What a command did is mostly checked with git on the private
// repository, apart from its own answer.
constexpr const char* NOT_OPEN = "Folder not open in this window";

struct SetupCommands : ::testing::Test {
    SetupCommands() { register_setup_commands(commands); }
    // The hook outlives the test, and one test sets it to a lambda that refers to its own locals.
    // Resetting it here also covers an ASSERT that returned early, so no later test can call into
    // a stack frame that is gone.
    ~SetupCommands() override { workspaces::first_run::legacy_copy_gitdir.reset(); }
    // No window is named in the call. The tests put a folder under "main" to have it accepted; the
    // same folder open only under "other" is refused.
    testing_support::CommandAnswer call(const std::string& name, json args) {
        return testing_support::call_command(commands, name, std::move(args));
    }
    bool skipped(const std::string& path) { return is_checkpointing_skipped(path); }

    Workspace ws;
    tolvane::Commands commands;
};

TEST_F(SetupCommands, ProjectGitdirOfSessionsFoldersAndOlderCopies) {
    const fs::path worktree = ws.add_session();
    auto of_session = project_gitdir(worktree.native());
    ASSERT_TRUE(of_session.ok()) << of_session.error();
    EXPECT_EQ(*of_session, ws.gitdir());

    auto root = private_folders::root();
    ASSERT_TRUE(root.ok()) << root.error();
    // Neither this project nor its session exists, so the answer has to come from the path itself:
    // `0badcafe/sessions/session-1` leads to `0badcafe/git` beside `sessions`. Asking must not
    // create that repository.
    const fs::path unborn_session = *root / "0badcafe" / "sessions" / "session-1";
    auto not_yet = project_gitdir(unborn_session.native());
    ASSERT_TRUE(not_yet.ok()) << not_yet.error();
    EXPECT_EQ(*not_yet, *root / "0badcafe" / "git");
    EXPECT_FALSE(fs::exists(*not_yet));

    auto of_folder = project_gitdir(ws.folder().native());
    ASSERT_TRUE(of_folder.ok()) << of_folder.error();
    EXPECT_EQ(*of_folder, ws.gitdir());

    const fs::path copy = ws.root() / "old-copy";
    fs::path asked_app_data;
    // The lambda refers to `copy` and `asked_app_data`, so it may be called only while this test
    // runs; the fixture's destructor takes it away.
    workspaces::first_run::legacy_copy_gitdir.set(
        [&](const fs::path& path, const fs::path& app_data) -> std::optional<fs::path> {
            asked_app_data = app_data;
            if (path == copy) return fs::path("/legacy/gitdir");
            return std::nullopt;
        });
    // The test never creates the copy's folder, and expects the hook's path back unchanged.
    auto legacy = project_gitdir(copy.native());
    ASSERT_TRUE(legacy.ok()) << legacy.error();
    EXPECT_EQ(*legacy, "/legacy/gitdir");
    EXPECT_EQ(asked_app_data, platform::app_data_dir());
    // The hook is still set but answers nullopt for this path, so the ordinary lookup must go on
    // and find the folder's own repository.
    auto other = project_gitdir(ws.folder().native());
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(*other, ws.gitdir());
}

TEST_F(SetupCommands, InitCheckpointsMakesTheWindowsFolderABareRepository) {
    testing_support::TempDir fresh_folder;
    const std::string folder = fresh_folder.path().native();
    auto& app = tolvane::managed::get<tolvane::AppState>();
    tolvane::WindowState window;
    window.workspace_folder = fresh_folder.path();
    // The lock is a temporary that ends with this statement, so it is free again before the
    // command looks at the windows. `insert_or_assign` also replaces a "main" that is already
    // there, where a plain insert would keep the old folder.
    app.windows.lock()->insert_or_assign("main", std::move(window));

    auto answer = call("init_checkpoints", {{"path", folder}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value, (json{{"cancelled", false}}));
    auto gitdir = private_folders::gitdir(folder);
    ASSERT_TRUE(gitdir.ok()) << gitdir.error();
    const std::string gd = "--git-dir=" + gitdir->native();
    // The log prints one subject per commit, so this also shows that there is exactly one.
    EXPECT_EQ(must_git({gd, "log", "main", "--format=%s"}), "Initial commit");
    EXPECT_EQ(must_git({gd, "config", "core.bare"}), "true");
    // No cancel entry may outlive the init it belongs to.
    EXPECT_TRUE(app.checkpoint_init_cancels.with([](auto& map) { return map.empty(); }));

    // Twice at once: one after the other, both fine.
    auto first = std::async(std::launch::async, [&] { return call("init_checkpoints", {{"path", folder}}); });
    // The first call may still be running on its own thread. The locals it refers to stay alive,
    // because a future from `std::async` waits for its thread at `get` or, at the latest, when it
    // is destroyed.
    auto second = call("init_checkpoints", {{"path", folder}});
    EXPECT_TRUE(second.ok) << second.value.dump();
    EXPECT_TRUE(first.get().ok);
    // `get` above has waited for the other thread, so all three inits are over. The count is still
    // 1: repeating an init adds no commit.
    EXPECT_EQ(must_git({gd, "rev-list", "--count", "main"}), "1");
}

TEST_F(SetupCommands, WritingCommandsRefuseAFolderTheWindowDoesNotShowBeforeAnythingRuns) {
    ws.open_window("main");
    testing_support::TempDir stranger;
    // The lambda has the namespace's name. A name before `::` is never looked up as a variable, so
    // `private_folders::root()` still means the namespace while `private_folders()` calls the
    // lambda.
    auto private_folders = [] {
        std::set<fs::path> names;
        auto root = private_folders::root();
        EXPECT_TRUE(root.ok());
        // EXPECT_TRUE does not leave the function, and ASSERT cannot be used in a lambda that
        // returns a value, so the dereference needs its own check.
        if (root.ok())
            for (const auto& entry : fs::directory_iterator(*root)) names.insert(entry.path());
        return names;
    };
    // Taken after the window is opened, so whatever the workspace itself put there is in both
    // listings.
    const auto before = private_folders();
    for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
             {"init_checkpoints", {{"path", stranger.path().native()}}},
             {"create_checkpoint", {{"path", stranger.path().native()}, {"modifiedFiles", json::array()}, {"message", "m"}}},
         }) {
        auto answer = call(name, args);
        EXPECT_FALSE(answer.ok) << name;
        EXPECT_EQ(answer.value, NOT_OPEN) << name;
    }
    EXPECT_EQ(private_folders(), before) << "a private folder was made for a refused path";

    // Another window's folder is no better.
    tolvane::managed::get<tolvane::AppState>().windows.lock()->erase("main");
    // The folder is open now, but only in "other"; being open somewhere is not enough for a call
    // from "main".
    ws.open_window("other");
    auto answer = call("init_checkpoints", {{"path", ws.folder().native()}});
    EXPECT_EQ(answer.value, NOT_OPEN);
}

TEST_F(SetupCommands, InitOfAnUnregisteredSessionFolderNamesIt) {
    const fs::path worktree = ws.add_session();
    ws.open_window("main", {worktree});
    // Removes git's record of the linked worktrees and leaves the session's folder in place and
    // open in the window. The folder check therefore passes, and the failure comes from the init
    // itself.
    fs::remove_all(ws.gitdir() / "worktrees");
    auto answer = call("init_checkpoints", {{"path", worktree.native()}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "Session worktree is not a registered worktree of its project gitdir: " + worktree.native());
}

TEST_F(SetupCommands, CreateCheckpointCommitsASkippedSessionAndAnswersTheRecord) {
    const fs::path worktree = ws.add_session("x-abc123");
    ws.open_window("main", {worktree});
    const std::string path = worktree.native();
    // Setting the same value twice must succeed both times.
    for (bool value : {true, true})
        EXPECT_TRUE(call("set_checkpoints_skipped", {{"path", path}, {"skipped", value}}).ok);
    EXPECT_TRUE(skipped(path));

    write_file(worktree / "a.txt", "a\n");
    // The session is still marked as skipped, yet a checkpoint asked for by command is made.
    auto answer = call("create_checkpoint", {{"path", path}, {"modifiedFiles", {"a.txt"}}, {"message", "Changes"}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value["over_budget"], false);
    EXPECT_EQ(answer.value["checkpoint"]["files"], json::array({"a.txt"}));
    EXPECT_EQ(answer.value["checkpoint"]["changes"], (json{{"created", 1}, {"modified", 0}, {"deleted", 0}}));
    // The id is the short hash of the session branch's tip, so the commit has moved that branch.
    EXPECT_EQ(answer.value["checkpoint"]["id"], ws.git_dir({"rev-parse", "--short=8", "session/x-abc123"}));

    // Nothing changed since the last checkpoint: that is a success with a null record, not an
    // error.
    auto unchanged = call("create_checkpoint", {{"path", path}, {"modifiedFiles", json::array()}, {"message", "Changes"}});
    ASSERT_TRUE(unchanged.ok) << unchanged.value.dump();
    EXPECT_EQ(unchanged.value, (json{{"checkpoint", nullptr}, {"over_budget", false}}));

    EXPECT_TRUE(call("set_checkpoints_skipped", {{"path", path}, {"skipped", false}}).ok);
    EXPECT_FALSE(skipped(path));
    // Leaving out `skipped` is an error and is not read as false.
    auto missing = call("set_checkpoints_skipped", {{"path", path}});
    EXPECT_FALSE(missing.ok);
}

TEST_F(SetupCommands, CancelAnswersNullWhetherOrNotAnInitRuns) {
    // This test starts no init and opens no window, and the command still succeeds.
    auto answer = call("cancel_init_checkpoints", {{"path", ws.folder().native()}});
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, nullptr);
}

// The hook's default is the real checkpoint: no window is asked, a folder's own repository is
// made healthy first.
TEST_F(SetupCommands, TheTurnCheckpointCommitsWithoutAWindow) {
    const fs::path worktree = ws.add_session("x-abc123");
    write_file(worktree / "b.txt", "b\n");
    auto session_gitdir = project_gitdir(worktree.native());
    ASSERT_TRUE(session_gitdir.ok()) << session_gitdir.error();
    // The empty list does not limit the commit: `b.txt` is found anyway, as "Files: 1" below
    // shows.
    auto made = checkpoint_changes(worktree.native(), *session_gitdir, {}, "Changes");
    ASSERT_TRUE(made.ok()) << made.error();
    ASSERT_TRUE(made->checkpoint);
    EXPECT_EQ(ws.git_dir({"log", "-1", "--format=%B", "session/x-abc123"}), "Changes\n\nFiles: 1");

    testing_support::TempDir fresh;
    write_file(fresh.path() / "c.txt", "c\n");
    auto folder = take_checkpoint(fresh.path().native(), {}, "Changes");
    ASSERT_TRUE(folder.ok()) << folder.error();
    ASSERT_TRUE(folder->checkpoint);
    auto gitdir = private_folders::gitdir(fresh.path().native());
    ASSERT_TRUE(gitdir.ok());
    // Newest first. The repository was made with its initial commit, and `c.txt` still came as a
    // change after it.
    EXPECT_EQ(must_git({"--git-dir=" + gitdir->native(), "log", "--format=%s", "main"}), "Changes\nInitial commit");
}

// A turn's checkpoint found its repository while one account was current and runs once another
// is: it commits into the repository it was given, made healthy there, and leaves nothing in the
// data of the account current now.
TEST_F(SetupCommands, TheTurnCheckpointCommitsIntoTheGitdirItWasGivenWhateverAccountIsCurrent) {
    testing_support::TempDir fresh;
    write_file(fresh.path() / "c.txt", "c\n");
    auto given = project_gitdir(fresh.path().native());
    ASSERT_TRUE(given.ok()) << given.error();
    // The lookup alone must not have made the repository, or the checkpoint below would not show
    // that it makes one.
    ASSERT_FALSE(fs::exists(*given));
    ASSERT_TRUE(accounts::set_current(std::string("someone-else")));
    auto other_root = private_folders::root();
    ASSERT_TRUE(other_root.ok()) << other_root.error();
    // A gitdir is `<root>/<name>/git`, so two parents up is the root it was found under. If both
    // accounts had the same root, the checks below would prove nothing.
    ASSERT_NE(*other_root, given->parent_path().parent_path());

    auto made = checkpoint_changes(fresh.path().native(), *given, {}, "Changes");
    ASSERT_TRUE(made.ok()) << made.error();
    ASSERT_TRUE(made->checkpoint);
    EXPECT_EQ(must_git({"--git-dir=" + given->native(), "log", "--format=%s", "main"}), "Changes\nInitial commit");
    // `fs::is_empty` throws for a path that does not exist, so this also needs `root()` to have
    // answered a real directory.
    EXPECT_TRUE(fs::is_empty(*other_root)) << "the current account's data got a repository";
}

}  // namespace setup_test
}  // namespace
