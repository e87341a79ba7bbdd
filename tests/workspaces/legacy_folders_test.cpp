// Adoption of an earlier build's project folders on the fixture folder made with real git: the
// repository and its session worktree copied and relinked, conversation files copied, a copy cut
// off and made again, repositories kept or replaced, and the places a copy must wait for.
#include "workspaces/legacy_folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "legacy_layout/legacy_layout.h"
#include "legacy_fixture.h"
#include "store_fixture.h"
#include "support/build_paths.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "support/names_made.h"
#include "support/own_process.h"
#include "support/tree_snapshot.h"
#include "private_folders/project_hash.h"
#include "workspaces/record.h"
#include "workspaces/workspaces.h"

namespace {
namespace legacy_folders_test {

namespace fs = std::filesystem;
using testing_support::git_ok;
using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::write_file;

const std::string CONVERSATION = "bbbbbbbb-0000-4000-8000-000000000002";

class LegacyFoldersTest : public workspace_tests::LegacyFolderTest {};

TEST_F(LegacyFoldersTest, CopiesRelinksAndRecordsWithoutTouchingTheLegacyFolder) {
    // A second legacy session whose repository has no worktree of that name stays where it is.
    write_file(legacy / "worktrees" / key / "session-y" / "a.txt", "y");
    ASSERT_TRUE(workspaces::update_in(root, folder, [&](workspaces::WorkspaceFile& file) {
        project_records::PersistedSession session;
        session.id = "session-y";
        session.worktree_path = (legacy / "worktrees" / key / "session-y").string();
        file.state.sessions.push_back(session);
    }));
    const auto before = testing_support::tree_snapshot(legacy);

    EXPECT_TRUE(adopt());

    expect_relinked();
    EXPECT_EQ(git_ok(own / "git", {"rev-parse", "main"}), git_ok(legacy / "git" / key, {"rev-parse", "main"}));
    EXPECT_FALSE(fs::exists(own / "git.copying"));
    EXPECT_FALSE(fs::exists(own / "sessions" / "session-y"));
    EXPECT_EQ(worktree_paths(), (std::vector<std::string>{(own / "sessions" / "session-x").string(),
                                                          (legacy / "worktrees" / key / "session-y").string()}));
    const fs::path conversation = own / "conversations" / CONVERSATION;
    EXPECT_EQ(read_file(conversation / "transcript" / "turn-1.json"), "{\"turn\":1}\n");
    EXPECT_EQ(read_file(conversation / "attachments" / "note.txt"), "attached\n");
    EXPECT_EQ(read_file(conversation / "memory.json"), "{\"facts\":[\"one\"]}\n");
    EXPECT_EQ(testing_support::tree_differences(before, testing_support::tree_snapshot(legacy)),
              std::vector<std::string>{});

    // Again: nothing to copy, the links are written again, the record is the same.
    const std::string record = read_file(record_of(own.filename().string()));
    EXPECT_TRUE(adopt());
    expect_relinked();
    EXPECT_EQ(read_file(record_of(own.filename().string())), record);
}

// A session's `.git` file is put in place by a rename and no other name is ever made at the
// worktree's top: the temporary of the plain atomic write, named there for the instant before its
// rename, stayed behind a process killed in that instant and was taken for a file of the user's by
// the session's next checkpoint.
TEST_F(LegacyFoldersTest, NoNameButGitIsMadeAtTheTopOfTheSessionItRelinks) {
    ASSERT_TRUE(adopt());
    const fs::path session = own / "sessions" / "session-x";
    testing_support::NamesMade made_in(session);
    ASSERT_TRUE(made_in.ok());
    EXPECT_TRUE(adopt());  // nothing to copy: the links are written again
    expect_relinked();
    EXPECT_EQ(made_in.names(), std::vector<std::string>{".git"});
    EXPECT_EQ(fs::status(session / ".git").permissions() & fs::perms::mask, fs::perms(0644));
    EXPECT_FALSE(fs::exists(own / "git" / "worktrees" / "session-x" / "restore-staging"));
}

TEST_F(LegacyFoldersTest, AConversationKeepsWhatItHasAndGetsWhatItLacks) {
    write_file(own / "conversations" / CONVERSATION / "transcript" / "mine.json", "mine");
    EXPECT_TRUE(adopt());
    const fs::path conversation = own / "conversations" / CONVERSATION;
    EXPECT_EQ(testing_support::relative_entries(conversation / "transcript"), std::vector<std::string>{"mine.json"});
    EXPECT_EQ(read_file(conversation / "memory.json"), "{\"facts\":[\"one\"]}\n");
    EXPECT_TRUE(fs::exists(conversation / "attachments" / "note.txt"));
}

TEST_F(LegacyFoldersTest, ACutOffCopyIsRemovedAndMadeAgain) {
    struct Case {
        const char* name;
        std::string marker;
        std::string warning;  // empty: none
    };
    const std::vector<Case> cases = {
        {"marker naming the session", "session-x", ""},
        // A line ".." would name the private folder itself: it is skipped and the folder survives.
        {"marker with a line ..", "..\nsession-x\n", "workspaces: a line of the gitdir copy mark is not a session name; it is skipped: .."},
        {"marker with a path", "session-x/../..\nsession-x", "workspaces: a line of the gitdir copy mark is not a session name; it is skipped: session-x/../.."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(own / "git");
        fs::remove_all(own / "sessions");
        write_file(own / "git.copying", c.marker);
        write_file(own / "git" / "half-copied", "x");
        write_file(own / "sessions" / "session-x" / "half-copied", "x");
        LogCapture logs;
        EXPECT_TRUE(adopt());
        EXPECT_TRUE(logs.contains("workspaces: a gitdir copy did not finish; it runs again"));
        if (!c.warning.empty()) {
            EXPECT_TRUE(logs.contains(c.warning));
        }
        EXPECT_FALSE(fs::exists(own / "git.copying"));
        EXPECT_FALSE(fs::exists(own / "git" / "half-copied"));
        EXPECT_FALSE(fs::exists(own / "sessions" / "session-x" / "half-copied"));
        EXPECT_TRUE(fs::exists(own / "workspace.json"));
        expect_relinked();
    }
}

TEST_F(LegacyFoldersTest, AFreshEmptyRepositoryGivesWayAndAUsedOneIsKept) {
    // The repository a workspace gets when first opened: main at a parentless commit of the empty tree.
    auto fresh = [&] {
        fs::remove_all(own / "git");
        git_ok(own, {"init", "-q", "--bare", "-b", "main", "git"});
        const std::string empty_tree = git_ok(own / "git", {"mktree"});
        const std::string commit = git_ok(own / "git", {"commit-tree", empty_tree, "-m", "Start"});
        git_ok(own / "git", {"update-ref", "refs/heads/main", commit});
        return commit;
    };
    fresh();
    EXPECT_TRUE(adopt());
    EXPECT_EQ(git_ok(own / "git", {"rev-parse", "main"}), git_ok(legacy / "git" / key, {"rev-parse", "main"}));
    expect_relinked();

    // A second reference makes it the user's: kept, and the session is still relinked to its
    // worktree folder of that name.
    fs::remove_all(own / "sessions");
    const std::string start = fresh();
    git_ok(own / "git", {"update-ref", "refs/heads/other", start});
    fs::create_directories(own / "git" / "worktrees" / "session-x");
    EXPECT_TRUE(adopt());
    EXPECT_EQ(git_ok(own / "git", {"rev-parse", "main"}), start);
    EXPECT_EQ(read_file(own / "sessions" / "session-x" / ".git"),
              "gitdir: " + (own / "git" / "worktrees" / "session-x").string() + "\n");
    EXPECT_EQ(worktree_paths(), std::vector<std::string>{(own / "sessions" / "session-x").string()});
}

TEST_F(LegacyFoldersTest, AFileAtTheGitdirMakesTheCopyWait) {
    write_file(own / "git", "not a repository");
    LogCapture logs;
    EXPECT_FALSE(adopt());
    EXPECT_TRUE(logs.contains("workspaces: a file holds the place of the gitdir; the copy waits"));
    EXPECT_EQ(read_file(own / "git"), "not a repository");
    EXPECT_FALSE(fs::exists(own / "sessions" / "session-x"));
    EXPECT_FALSE(fs::exists(own / "git.copying"));
    // The conversations of the key still come over, and the session keeps its legacy path.
    EXPECT_TRUE(fs::exists(own / "conversations" / CONVERSATION / "memory.json"));
    EXPECT_EQ(worktree_paths(), std::vector<std::string>{legacy_session.string()});
}

TEST_F(LegacyFoldersTest, AFailedSessionCopyUndoesTheRepositoryAndTheNextRunCopiesAgain) {
    {
        testing_support::HookOverride<tolvane::Status(std::string_view, const fs::path&)> failing(
            legacy_layout::fail_step, [&](std::string_view step, const fs::path& path) -> tolvane::Status {
                if (step == "copy" && path == legacy_session / "README.md") return tolvane::fail("Input/output error");
                return {};
            });
        LogCapture logs;
        EXPECT_FALSE(adopt());
        EXPECT_TRUE(logs.contains("workspaces: " + legacy_session.string() + ": Input/output error"));
        EXPECT_FALSE(fs::exists(own / "git"));
        EXPECT_FALSE(fs::exists(own / "sessions" / "session-x"));
        EXPECT_FALSE(fs::exists(own / "git.copying"));
        EXPECT_EQ(worktree_paths(), std::vector<std::string>{legacy_session.string()});
    }
    EXPECT_TRUE(adopt());
    expect_relinked();
}

TEST_F(LegacyFoldersTest, OfTwoKeysWithARepositoryTheFirstInByteOrderIsAdopted) {
    // The folder's own key gets a repository too: the same history plus a ref that tells them apart.
    const std::string folder_key = private_folders::project_hash_str(folder);
    fs::copy(legacy / "git" / key, legacy / "git" / folder_key, fs::copy_options::recursive);
    git_ok(legacy / "git" / folder_key, {"update-ref", "refs/heads/by-folder", "main"});
    EXPECT_TRUE(adopt());
    EXPECT_EQ(testing_support::run_git(own / "git", {"rev-parse", "--verify", "-q", "refs/heads/by-folder"}).code == 0,
              folder_key < key);
    // Either way the session of the link's key is copied and relinked to the adopted repository.
    expect_relinked();
    EXPECT_EQ(worktree_paths(), std::vector<std::string>{(own / "sessions" / "session-x").string()});
}

// Reading the newer record turns state saving off for the rest of the process.
TEST_F(LegacyFoldersTest, ARecordThatCannotBeWrittenKeepsItsPathsAndTheCopiesStay) {
    if (testing_support::ran_in_own_process()) return;
    // A newer build writes the record while the folders are copied; this build never writes over it.
    std::string newer = read_file(own / "workspace.json");
    newer.replace(newer.find("\"version\": 3"), 12, "\"version\": 4");
    testing_support::HookOverride<tolvane::Status(std::string_view, const fs::path&)> meanwhile(
        legacy_layout::fail_step, [&](std::string_view, const fs::path&) -> tolvane::Status {
            write_file(own / "workspace.json", newer);
            return {};
        });
    LogCapture logs;
    EXPECT_FALSE(adopt());
    EXPECT_TRUE(logs.contains("workspaces: the sessions of " + folder + " keep their old paths: " +
                              accounts::log_path(own / "workspace.json") +
                              " is from a newer build; this build does not write it"));
    EXPECT_EQ(read_file(own / "workspace.json"), newer);
    expect_relinked();
}

TEST_F(LegacyFoldersTest, NoLegacyFoldersLeavesEveryRecordAlone) {
    fs::remove_all(legacy / "git");
    fs::remove_all(legacy / "worktrees");
    fs::remove_all(legacy / "projects");
    const std::string record = read_file(own / "workspace.json");
    EXPECT_TRUE(adopt());
    EXPECT_EQ(read_file(own / "workspace.json"), record);
    EXPECT_EQ(testing_support::relative_entries(own), std::vector<std::string>{"workspace.json"});
}

}  // namespace legacy_folders_test
}  // namespace
