// The History commands through the dispatcher: the session's fork point found from the windows,
// JSON answers, failure texts, and a fresh folder's repository made by the listing.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "checkpoint/commands.h"
#include "checkpoint/fixture.h"
#include "commands/commands.h"
#include "private_folders/private_folders.h"
#include "support/command_call.h"
#include "support/files.h"

namespace {
namespace history_commands_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::call_command;
using testing_support::write_file;

// Calls the History commands by name with JSON arguments, on a dispatcher that holds nothing but
// them, and compares the JSON they answer. The sessions and their commits are made with real git
// through the fixture. A session's fork point comes from the windows in the application state, so
// whether a test calls `open_window` decides how far back its listing goes. On failure the
// answer's `ok` is false and its value is the error text itself.
tolvane::Commands history_commands() {
    tolvane::Commands commands;
    checkpoint::register_history_commands(commands);
    return commands;
}

TEST(CheckpointHistoryCommands, ASessionOfAWindowIsListedFromItsForkPoint) {
    checkpoint_fixture::Workspace ws;
    const fs::path wt = ws.add_session();
    // `main` stays here for the whole test, so this id is both the fork point and the oldest row
    // of the listing.
    const std::string fork = ws.main_tip();
    // Records the session in a window; without it the listing would have no fork point and no
    // "Session created" row.
    ws.open_window("main", {wt});
    write_file(wt / "a.txt", "one\ntwo\n");
    const std::string first = ws.commit_all(wt, "Changes\n\nFiles: 1");
    // The content stays the same, which lets the change be reported as a rename instead of a
    // deletion and an addition.
    fs::rename(wt / "a.txt", wt / "b.txt");
    const std::string second = ws.commit_all(wt, "Changes\n\nFiles: 2");
    const auto commands = history_commands();
    const std::string path = wt.string();

    auto rows = call_command(commands, "list_checkpoints", {{"path", path}});
    ASSERT_TRUE(rows.ok) << rows.value;
    // Newest first: the rename, the first change, then the row for the fork point.
    ASSERT_EQ(rows.value.size(), 3u);
    EXPECT_EQ(rows.value[0]["id"], second.substr(0, 8));
    // This is the number in the message's "Files: 2" line, although the same commit answers below
    // as a single renamed entry.
    EXPECT_EQ(rows.value[0]["file_count"], 2);
    EXPECT_EQ(rows.value[2]["message"], "Session created");
    EXPECT_FALSE(rows.value[2].contains("changes"));

    // Checkpoints are named by the 8 characters the rows show here, and by the full id in the next
    // call; both must be found.
    auto at_fork = call_command(commands, "get_checkpoint_files", {{"path", path}, {"checkpointId", fork.substr(0, 8)}});
    ASSERT_TRUE(at_fork.ok) << at_fork.value;
    EXPECT_EQ(at_fork.value, json::array());
    auto renamed = call_command(commands, "get_checkpoint_files", {{"path", path}, {"checkpointId", second}});
    ASSERT_TRUE(renamed.ok) << renamed.value;
    // nlohmann's default object keeps its keys sorted, so the dumped text is stable and can be
    // compared whole.
    EXPECT_EQ(renamed.value.dump(), R"([{"change_type":"renamed","path":"b.txt","previous_path":"a.txt"}])");

    auto diff = call_command(commands, "get_file_diff",
                             {{"path", path}, {"checkpointId", first.substr(0, 8)}, {"filePath", "a.txt"}});
    ASSERT_TRUE(diff.ok) << diff.value;
    // The first checkpoint created the file, so both lines are additions, numbered 1 and 2 on the
    // new side with no old line.
    EXPECT_EQ(diff.value, json::parse(R"([{"kind":"add","text":"one","old_line":null,"new_line":1},
                                          {"kind":"add","text":"two","old_line":null,"new_line":2}])"));

    auto since_fork = call_command(commands, "count_changes_since", {{"path", path}, {"checkpointId", fork.substr(0, 8)}});
    ASSERT_TRUE(since_fork.ok) << since_fork.value;
    // Two checkpoints lie above the fork point, although only one file, b.txt, differs from it in
    // the end; from the newest checkpoint the count is 0.
    EXPECT_EQ(since_fork.value, 2);
    auto newest = call_command(commands, "count_changes_since", {{"path", path}, {"checkpointId", second.substr(0, 8)}});
    EXPECT_EQ(newest.value, 0);
}

TEST(CheckpointHistoryCommands, FailuresAreTheirPlainTexts) {
    checkpoint_fixture::Workspace ws;
    const fs::path wt = ws.add_session();
    const auto commands = history_commands();
    const std::string path = wt.string();

    // "feedface" is well-formed hex, so this is a lookup that finds nothing rather than an id that
    // cannot be read.
    auto unknown = call_command(commands, "get_file_diff", {{"path", path}, {"checkpointId", "feedface"}, {"filePath", "x"}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value, "Checkpoint 'feedface' not found");
    auto missing = call_command(commands, "count_changes_since", {{"path", path}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "command count_changes_since missing required key checkpointId");
    auto wrong_type = call_command(commands, "list_checkpoints", {{"path", 7}});
    // Only the refusal is checked here, not its wording.
    EXPECT_FALSE(wrong_type.ok);
    // No window shows this session: no fork point, so the walk runs back to the empty first
    // commit, which gives no row.
    auto rows = call_command(commands, "list_checkpoints", {{"path", path}});
    ASSERT_TRUE(rows.ok) << rows.value;
    EXPECT_EQ(rows.value, json::array());
}

TEST(CheckpointHistoryCommands, ListingAFolderWithoutARepositoryMakesItAndAnswersNothing) {
    checkpoint_fixture::Workspace ws;
    const fs::path other = ws.root() / "another folder";
    fs::create_directories(other);
    const auto commands = history_commands();

    auto rows = call_command(commands, "list_checkpoints", {{"path", other.string()}});
    ASSERT_TRUE(rows.ok) << rows.value;
    EXPECT_EQ(rows.value, json::array());
    // The folder's repository is looked up separately and read with git, which shows that the
    // listing really created it, with a single commit on `main`.
    auto gitdir = private_folders::gitdir(other.string());
    ASSERT_TRUE(gitdir.ok());
    EXPECT_EQ(checkpoint_fixture::must_git({"--git-dir", gitdir->string(), "log", "main", "--format=%s"}), "Initial commit");

    // The other three only compute the repository's folder and read it.
    const fs::path never = ws.root() / "never opened";
    fs::create_directories(never);
    auto files = call_command(commands, "get_checkpoint_files", {{"path", never.string()}, {"checkpointId", "abc"}});
    // This folder was never listed, so it has no repository, and asking for a checkpoint's files
    // has to fail instead of answering an empty list.
    EXPECT_FALSE(files.ok);
}

}  // namespace history_commands_test
}  // namespace
