// The five preview commands through the dispatcher with windows seeded in the application state,
// on a real private repository and session worktree: the session lookup's texts for every command,
// the divergence after two turns and a folder snapshot, the merge previews (committed and with
// unsaved edits, over the budget too), and a folder commit's files and one file's diff.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "checkpoint/commit.h"
#include "checkpoint/folder_snapshot.h"
#include "commands/commands.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "session_integrity/session_repo.h"
#include "sessions/register.h"
#include "support/command_call.h"
#include "support/files.h"

namespace {
namespace preview_commands_test {

namespace fs = std::filesystem;
using integrity_fixture::SESSION_BRANCH;
using integrity_fixture::SessionRepo;
using nlohmann::json;
using testing_support::call_command;
using testing_support::write_file;

// Runs each command by name with JSON arguments through a table holding just what
// register_preview_commands adds, and compares the answer's text or serialized JSON. The fixture
// ties the two sides together: SetUp puts the worktree as a session of window "main" into the
// shared application state, where the commands look the session up by id. Tests then shape the
// history from both ends, checkpoint_turn committing in the session and snapshot_folder moving
// main, before they call a command.
tolvane::Commands preview_commands() {
    tolvane::Commands commands;
    sessions::detail::register_preview_commands(commands);
    return commands;
}

class PreviewCommands : public ::testing::Test {
protected:
    SessionRepo repo;
    tolvane::Commands commands = preview_commands();
    // The worktree's directory name, which serves as the sessionId argument. It is empty until
    // SetUp has run.
    std::string id;

    // The window is opened with the worktree's path alone, so the branch is written into the
    // session record afterwards; the divergence command compares whatever branch that record
    // names.
    void SetUp() override {
        repo.workspace().open_window("main", {repo.worktree()});
        id = repo.worktree().filename().string();
        auto windows = tolvane::managed::get<tolvane::AppState>().windows.lock();
        windows->at("main").sessions.at(0).branch = SESSION_BRANCH;
    }

    // On success the answer's value is the command's JSON, on failure its error text, so a test
    // checks ok before it reads the value.
    testing_support::CommandAnswer call(const std::string& name, json args) {
        return call_command(commands, name, std::move(args));
    }

    // Uses the unlimited budget, so the size of a test's folder can't make this step fail. The
    // ASSERT leaves this helper and not the calling test, which runs on with the failure recorded.
    void snapshot_folder() {
        std::atomic<bool> never{false};
        auto moved = checkpoint::snapshot_folder_to_main(repo.workspace().folder(), repo.workspace().gitdir(),
                                                         checkpoint::UNLIMITED_SNAPSHOT_BUDGET,
                                                         checkpoint::SnapshotScope{}, "Sync folder state", never,
                                                         [](auto, auto) {});
        ASSERT_TRUE(moved.ok()) << moved.error();
    }

    // The call can succeed and still carry no checkpoint, so both are checked: a turn that
    // committed nothing would leave the session one commit short of what the test counts on.
    void checkpoint_turn(const std::string& file, const std::string& content) {
        write_file(repo.worktree() / file, content);
        auto made = checkpoint::create_checkpoint(repo.worktree().string(), repo.workspace().gitdir(), {}, "Changes");
        ASSERT_TRUE(made.ok()) << made.error();
        ASSERT_TRUE(made->checkpoint.has_value());
    }
};

// The length 16 is given because the header holds zero bytes, at which a plain C string would end:
// 8 signature bytes, 4 length bytes and the 4 letters IHDR. Different tails make different
// contents under the same header.
std::string png(const std::string& tail) { return std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) + tail; }

TEST_F(PreviewCommands, EveryCommandFindsItsSessionOrSaysWhyNot) {
    // The window map as each situation leaves it; the calls come from window "main".
    tolvane::WindowState seeded;
    {
        // The block releases the lock before any command runs; a command locking the same map on
        // this thread could otherwise wait for ever.
        auto windows = tolvane::managed::get<tolvane::AppState>().windows.lock();
        seeded = windows->at("main");
    }
    struct LookupCase {
        std::string situation;
        std::map<std::string, tolvane::WindowState> windows;
        std::string session_id;
        std::string expected;
    };
    // Both folder fields are cleared, so neither can stand in for the other.
    tolvane::WindowState no_folder = seeded;
    no_folder.workspace_folder.reset();
    no_folder.working_folder.reset();
    // The session still exists in window "other" in the last case, which shows that the lookup
    // stays within the calling window.
    tolvane::WindowState without_sessions = seeded;
    without_sessions.sessions.clear();
    const std::vector<LookupCase> cases = {
        {"no window", {{"other", seeded}}, id, "Window not found"},
        {"no folder", {{"main", no_folder}}, id, "No working directory"},
        {"an unknown session", {{"main", seeded}}, "session-of-nobody", "Session not found"},
        {"another window's session", {{"main", without_sessions}, {"other", seeded}}, id, "Session not found"},
    };
    // The commit commands get their other keys here, so that the session id is the one thing
    // wrong, or missing, in a call.
    const std::vector<std::pair<std::string, json>> commands_and_args = {
        {"session_divergence", json::object()},
        {"session_merge_preview", json::object()},
        {"session_drafts_merge_preview", json::object()},
        {"get_home_commit_files", {{"commitId", "main"}}},
        {"get_home_commit_file_diff", {{"commitId", "main"}, {"filePath", "a.txt"}}},
    };
    for (const auto& [name, base_args] : commands_and_args) {
        for (const LookupCase& c : cases) {
            SCOPED_TRACE(name + ": " + c.situation);
            {
                auto windows = tolvane::managed::get<tolvane::AppState>().windows.lock();
                windows->clear();
                for (const auto& [label, window] : c.windows) windows->insert_or_assign(label, window);
            }
            // Works on a copy: base_args must stay without sessionId for the check after the loop.
            json args = base_args;
            args["sessionId"] = c.session_id;
            auto answer = call(name, args);
            EXPECT_FALSE(answer.ok);
            EXPECT_EQ(answer.value, c.expected);
        }
        SCOPED_TRACE(name);
        // The map is still the last case's, where the session isn't found either, so this text
        // shows that the missing key is reported ahead of the lookup.
        auto answer = call(name, base_args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, "command " + name + " missing required key sessionId");
    }
}

TEST_F(PreviewCommands, DivergenceAfterTwoTurnsAndOneFolderSnapshot) {
    checkpoint_turn("one.txt", "1\n");
    checkpoint_turn("two.txt", "2\n");
    write_file(repo.workspace().folder() / "notes.txt", "the user's\n");
    snapshot_folder();
    const std::string tip = repo.workspace().main_tip();
    // The commit time depends on the clock, so it is read back from git, in seconds, and spliced
    // in as a bare number.
    const std::string time = repo.workspace().git_dir({"log", "-1", "--format=%ct", tip});

    auto answer = call("session_divergence", {{"sessionId", id}});
    ASSERT_TRUE(answer.ok) << answer.value;
    // Two turns give ahead 2 and one snapshot gives behind 1. The message reads "Folder changes"
    // although snapshot_folder passes "Sync folder state".
    EXPECT_EQ(answer.value.dump(), R"({"ahead":2,"behind":1,"behind_commits":[{"id":")" + tip +
                                       R"(","message":"Folder changes","timestamp":)" + time + "}]}");
}

TEST_F(PreviewCommands, DivergenceOfABranchThatIsGoneIsAnsweredAsText) {
    {
        auto windows = tolvane::managed::get<tolvane::AppState>().windows.lock();
        // Only the session record changes; the repository keeps its real branch.
        windows->at("main").sessions.at(0).branch = "session/gone-000000";
    }
    auto answer = call("session_divergence", {{"sessionId", id}});
    ASSERT_FALSE(answer.ok);
    // Only the prefix is compared, as the rest carries the underlying failure's own words.
    EXPECT_EQ(answer.value.get<std::string>().rfind("Failed to compute session divergence: ", 0), 0u) << answer.value;
}

TEST_F(PreviewCommands, APngConflictPreviewsAsBinarySettledAndClean) {
    write_file(repo.workspace().folder() / "logo.png", png("base"));
    snapshot_folder();
    // Gives both sides the same base file, so the later edits are two changes to one file and not
    // two additions. It has to come before the session's first commit, or a fast-forward would be
    // impossible.
    repo.git({"merge", "-q", "--ff-only", "refs/heads/main"});
    checkpoint_turn("logo.png", png("session"));
    write_file(repo.workspace().folder() / "logo.png", png("folder"));
    snapshot_folder();

    // A settled conflict is listed yet leaves clean true, since nobody has to decide it.
    const std::string expected = R"({"behind":true,"clean":true,"conflicts":[{"path":"logo.png","settled":true,)"
                                 R"("shape":"binary"}],"target":")" +
                                 repo.workspace().main_tip() + R"("})";
    auto committed = call("session_merge_preview", {{"sessionId", id}});
    ASSERT_TRUE(committed.ok) << committed.value;
    EXPECT_EQ(committed.value.dump(), expected);
    // The worktree has no unsaved edits here, so both previews must agree to the byte.
    auto drafts = call("session_drafts_merge_preview", {{"sessionId", id}});
    ASSERT_TRUE(drafts.ok) << drafts.value;
    EXPECT_EQ(drafts.value.dump(), expected);
}

TEST_F(PreviewCommands, TheDraftsPreviewSeesUnsavedEditsAndRefusesAWorktreeOverTheBudget) {
    write_file(repo.workspace().folder() / "a.txt", "one\n");
    snapshot_folder();
    repo.git({"merge", "-q", "--ff-only", "refs/heads/main"});
    write_file(repo.workspace().folder() / "a.txt", "folder\n");
    snapshot_folder();
    // Left uncommitted: the branch still holds "one", so the committed preview sees only the
    // folder's change, while the drafts preview sees "unsaved" against "folder".
    write_file(repo.worktree() / "a.txt", "unsaved\n");

    auto committed = call("session_merge_preview", {{"sessionId", id}});
    ASSERT_TRUE(committed.ok) << committed.value;
    EXPECT_EQ(committed.value["conflicts"], json::array());
    auto drafts = call("session_drafts_merge_preview", {{"sessionId", id}});
    ASSERT_TRUE(drafts.ok) << drafts.value;
    EXPECT_EQ(drafts.value["conflicts"], json::parse(R"([{"path":"a.txt","settled":false,"shape":"text"}])"));
    EXPECT_EQ(drafts.value["clean"], false);

    // Makes 51 × 1000 = 51,000 files of one byte each, so the number of files is large while their
    // total size stays small.
    for (int d = 0; d < 51; ++d)
        for (int f = 0; f < 1000; ++f)
            write_file(repo.worktree() / ("d" + std::to_string(d)) / ("f" + std::to_string(f)), "x");
    auto too_large = call("session_drafts_merge_preview", {{"sessionId", id}});
    ASSERT_FALSE(too_large.ok);
    EXPECT_EQ(too_large.value, "Folder too large to snapshot");
}

TEST_F(PreviewCommands, AFolderCommitsFilesAndOneFilesDiff) {
    auto& ws = repo.workspace();
    write_file(ws.folder() / "notes.txt", "one\ntwo\nthree\n");
    write_file(ws.folder() / "gone.txt", "bye\n");
    write_file(ws.folder() / "old.txt", "a paragraph long enough that git sees the same file\nunder a new name\n");
    snapshot_folder();
    write_file(ws.folder() / "added.txt", "new\n");
    write_file(ws.folder() / "notes.txt", "one\n2\nthree\n");
    fs::remove(ws.folder() / "gone.txt");
    // The content is unchanged, so git pairs the vanished path with the new one and the answer has
    // one renamed entry in place of a deletion and an addition.
    fs::rename(ws.folder() / "old.txt", ws.folder() / "new.txt");
    snapshot_folder();
    const std::string tip = ws.main_tip();

    // Entries are ordered by path, a renamed file by its new one: new.txt comes before notes.txt,
    // and old.txt shows only as previous_path.
    const std::string files = R"([{"change_type":"added","path":"added.txt"},)"
                              R"({"change_type":"deleted","path":"gone.txt"},)"
                              R"({"change_type":"renamed","path":"new.txt","previous_path":"old.txt"},)"
                              R"({"change_type":"modified","path":"notes.txt"}])";
    // A full id, an 8-character prefix and a branch name must all resolve to the same commit.
    for (const std::string& commit : {tip, tip.substr(0, 8), std::string("main")}) {
        SCOPED_TRACE(commit);
        auto answer = call("get_home_commit_files", {{"sessionId", id}, {"commitId", commit}});
        ASSERT_TRUE(answer.ok) << answer.value;
        EXPECT_EQ(answer.value.dump(), files);
    }

    auto diff = call("get_home_commit_file_diff", {{"sessionId", id}, {"commitId", tip}, {"filePath", "notes.txt"}});
    ASSERT_TRUE(diff.ok) << diff.value;
    EXPECT_EQ(diff.value.dump(), R"([{"kind":"context","new_line":1,"old_line":1,"text":"one"},)"
                                 R"({"kind":"remove","new_line":null,"old_line":2,"text":"two"},)"
                                 R"({"kind":"add","new_line":2,"old_line":null,"text":"2"},)"
                                 R"({"kind":"context","new_line":3,"old_line":3,"text":"three"}])");

    auto unknown = call("get_home_commit_files", {{"sessionId", id}, {"commitId", "nope"}});
    ASSERT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value, "Checkpoint 'nope' not found");
    auto unknown_diff =
        call("get_home_commit_file_diff", {{"sessionId", id}, {"commitId", "nope"}, {"filePath", "notes.txt"}});
    ASSERT_FALSE(unknown_diff.ok);
    EXPECT_EQ(unknown_diff.value, "Checkpoint 'nope' not found");
}

}  // namespace preview_commands_test
}  // namespace
