// A damaged or edited session record against the clean-up of a window's move: a retired session
// whose record names the branch of a session another window still works in. git refuses to delete
// a branch checked out in a worktree, but the per-session refs would go with nothing to stop them,
// taking that live session's checkpoints and last save.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "checkpoint/fixture.h"
#include "commands/commands.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "persistence/persistence.h"
#include "support/command_call.h"
#include "support/hook_override.h"
#include "workspace_list/workspace_list.h"
#include "workspace_open/commands.h"

namespace {
namespace working_directory_hostile_test {

namespace fs = std::filesystem;

TEST(SetWorkingDirectoryHostile, ARetiredRecordNamingALiveSessionsBranchLeavesThatSessionsRefs) {
    checkpoint_fixture::Workspace ws;
    tolvane::Commands commands;
    workspace_open::register_commands(commands);
    testing_support::HookOverride<void()> save{persistence::save_windows, [] {}};
    testing_support::HookOverride<void(const fs::path&)> record{workspace_list::record_workspace_opened,
                                                                [](const fs::path&) {}};

    const fs::path own = ws.add_session("own-abc123"), live = ws.add_session("live-def456");
    ws.git_dir({"update-ref", "refs/tolvane/checkpoints--session--live-def456", "main"});
    ws.git_dir({"update-ref", "refs/tolvane/last-save--session--live-def456", "main"});
    ws.git_dir({"update-ref", "refs/tolvane/checkpoints--session--own-abc123", "main"});
    ws.open_window("main", {own});
    ws.open_window("window-2", {live});
    auto& app = tolvane::managed::get<tolvane::AppState>();
    app.windows.with([](auto& windows) {
        // The damage: main's session claims the live session's branch.
        windows.at("main").sessions.at(0).branch = "session/live-def456";
        windows.at("window-2").sessions.at(0).branch = "session/live-def456";
    });
    const fs::path next = ws.root() / "next";
    fs::create_directories(next);

    const auto answer = testing_support::call_command(commands, "set_working_directory", {{"path", next.string()}});
    ASSERT_TRUE(answer.ok) << answer.value;

    EXPECT_FALSE(fs::exists(own));
    EXPECT_TRUE(fs::is_directory(live));
    EXPECT_EQ(ws.git_dir({"for-each-ref", "--format=%(refname)"}),
              "refs/heads/main\n"
              "refs/heads/session/live-def456\n"
              "refs/heads/session/own-abc123\n"
              "refs/tolvane/checkpoints--session--live-def456\n"
              "refs/tolvane/checkpoints--session--own-abc123\n"
              "refs/tolvane/last-save--session--live-def456");
}

}  // namespace working_directory_hostile_test
}  // namespace
