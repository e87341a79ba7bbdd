// A user's road through the session commands by name, in one process on a temporary folder: a
// session is created, an agent's work in it is saved into the folder, the folder's own edit of the
// same line comes back by a Pull as a conflict, the resolution completes the merge, and the session
// is discarded. The private repository is sound afterwards.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "checkpoint/fixture.h"
#include "checkpoint/folder_snapshot.h"
#include "commands/commands.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "open_transcripts/open_transcripts.h"
#include "persistence/persistence.h"
#include "sessions/context.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/hook_override.h"

namespace {
namespace session_road_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::call_command;
using testing_support::read_file;
using testing_support::write_file;

TEST(SessionRoad, CreateSavePullResolveAndDiscardByName) {
    checkpoint_fixture::Workspace ws;
    tolvane::managed::manage(std::make_shared<open_transcripts::TranscriptState>());
    testing_support::HookOverride<void()> no_window_list{persistence::save_windows, [] {}};
    tolvane::Commands commands;
    sessions::register_commands(commands);
    write_file(ws.folder() / "notes.txt", "first line\n");
    ws.open_window("main");

    // Created from a fresh snapshot of the folder.
    auto created = call_command(commands, "create_session", {{"name", "Road test"}});
    ASSERT_TRUE(created.ok) << created.value.dump();
    const std::string id = created.value.at("id");
    const fs::path worktree = created.value.at("worktree_path").get<std::string>();
    EXPECT_EQ(read_file(worktree / "notes.txt"), "first line\n");

    // An agent's turn, ended by a commit, is saved into the folder; the session stays.
    write_file(worktree / "notes.txt", "agent line\n");
    write_file(worktree / "added.txt", "from the agent\n");
    ws.commit_all(worktree, "Changes");
    auto saved = call_command(commands, "save_session", {{"sessionId", id}});
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    EXPECT_TRUE(saved.value.at("conflict").is_null()) << saved.value.dump();
    EXPECT_EQ(read_file(ws.folder() / "notes.txt"), "agent line\n");
    EXPECT_EQ(read_file(ws.folder() / "added.txt"), "from the agent\n");

    // The folder and the session change the same line; the folder's news reaches `main`.
    write_file(ws.folder() / "notes.txt", "user line\n");
    checkpoint::CancelFlag never{false};
    auto moved = checkpoint::snapshot_folder_to_main(ws.folder(), ws.gitdir(), checkpoint::UNLIMITED_SNAPSHOT_BUDGET,
                                                     checkpoint::SnapshotScope{}, "Sync folder state", never,
                                                     [](std::uint64_t, std::optional<std::uint64_t>) {});
    ASSERT_TRUE(moved.ok()) << moved.error();
    write_file(worktree / "notes.txt", "agent second line\n");
    ws.commit_all(worktree, "Changes");

    auto pulled = call_command(commands, "pull_main_into_session", {{"sessionId", id}});
    ASSERT_TRUE(pulled.ok) << pulled.value.dump();
    EXPECT_EQ(pulled.value.at("home_moved"), false);
    ASSERT_TRUE(pulled.value.at("conflict").is_array()) << pulled.value.dump();
    ASSERT_EQ(pulled.value.at("conflict").size(), 1u);
    const json conflict = pulled.value.at("conflict").at(0);
    EXPECT_EQ(conflict.at("path"), "notes.txt");
    EXPECT_EQ(conflict.at("session_side"), "ours");

    auto resolved = call_command(commands, "apply_conflict_resolution",
                                 {{"sessionId", id},
                                  {"target", conflict.at("target")},
                                  {"resolutions", json::array({json::array({"notes.txt", "both lines\n"})})}});
    ASSERT_TRUE(resolved.ok) << resolved.value.dump();
    EXPECT_EQ(read_file(worktree / "notes.txt"), "both lines\n");
    const auto subject = checkpoint_fixture::git({"log", "-1", "--format=%s"}, worktree);
    EXPECT_EQ(subject.out, "Updated from Published Workspace");

    // Discarded: worktree and branch go; the window's last session is replaced by a new one.
    const std::string branch = checkpoint_fixture::git({"rev-parse", "--abbrev-ref", "HEAD"}, worktree).out;
    auto discarded = call_command(commands, "discard_session", {{"sessionId", id}});
    ASSERT_TRUE(discarded.ok) << discarded.value.dump();
    EXPECT_FALSE(fs::exists(worktree));
    EXPECT_EQ(ws.git_dir({"branch", "--list", branch}), "");
    EXPECT_EQ(read_file(ws.folder() / "notes.txt"), "user line\n");
    ws.expect_fsck_clean();
}

}  // namespace session_road_test
}  // namespace
