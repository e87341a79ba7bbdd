// The readers of an earlier build's data folder: its JSON files read or set aside, paths inside its
// session worktrees recognised, and the repository behind such a worktree found (also by the
// checkpoints of a legacy session folder).
#include "workspaces/legacy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "checkpoint/setup.h"
#include "platform/folders.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "workspaces/first_run.h"

namespace {
namespace legacy_readers_test {

namespace fs = std::filesystem;
using testing_support::LogCapture;
using testing_support::write_file;
using workspaces::first_run::SessionCopy;

// The paths are only compared as text here: the test creates none of them. In an expected answer
// the first value is the folder name under `worktrees`, the second the path below the session
// folder, empty for the session folder itself.
TEST(LegacySessionCopy, RecognisesPathsInsideASessionWorktree) {
    const fs::path legacy = "/data/app";
    struct Case {
        std::string path;
        std::optional<SessionCopy> answer;
    };
    // Doubled and trailing slashes change nothing, and a bare `session-` already counts as a
    // session folder. `..` or `.` in the place of the key is refused, so neither can pass as a
    // project's folder. `worktreesX` and `/data/apps` are refused because whole path components
    // must match, not just leading characters.
    const std::vector<Case> cases = {
        {"/data/app/worktrees/k1/session-x/src/a", SessionCopy{"k1", "src/a"}},
        {"/data/app/worktrees/k1/session-x", SessionCopy{"k1", ""}},
        {"/data/app//worktrees/k1/session-x/", SessionCopy{"k1", ""}},
        {"/data/app/worktrees/k1/session-", SessionCopy{"k1", ""}},
        {"/data/app/worktrees/k1/other/src", std::nullopt},
        {"/data/app/worktrees/k1", std::nullopt},
        {"/data/app/worktrees/../session-x/a", std::nullopt},
        {"/data/app/worktrees/./session-x/a", std::nullopt},
        {"/data/app/worktreesX/k1/session-x", std::nullopt},
        {"/data/apps/worktrees/k1/session-x", std::nullopt},
        {"/elsewhere/worktrees/k1/session-x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(workspaces::first_run::legacy_session_copy(c.path, legacy), c.answer);
    }
}

// The answer is the path in the `.git` file without its last two components: `/r/.git/worktrees/s`
// gives `/r/.git`. The test does not create that repository.
TEST(LegacyCopyGitdir, FindsTheRepositoryBehindASessionWorktree) {
    testing_support::TempDir dir;
    const fs::path legacy = dir.path();
    const fs::path session = legacy / "worktrees" / "k1" / "session-x";
    struct Case {
        const char* name;
        fs::path folder;
        std::optional<std::string> dot_git;  // none: no `.git` file
        std::optional<fs::path> answer;
    };
    // The component before the last must be `worktrees`, which rules out `modules/s` and the lone
    // `s`. The last two rows hold a well-formed link and are still refused, because the folder
    // asked about must be the session folder itself, not one below it or one with another name.
    const std::vector<Case> cases = {
        {"a worktree's link", session, "gitdir: /r/.git/worktrees/s\n", fs::path("/r/.git")},
        {"white space around", session, "gitdir:   /r/.git/worktrees/s \t\n", fs::path("/r/.git")},
        {"a submodule's link", session, "gitdir: /r/.git/modules/s\n", std::nullopt},
        {"no gitdir start", session, "/r/.git/worktrees/s\n", std::nullopt},
        {"no parent", session, "gitdir: s\n", std::nullopt},
        {"no .git file", session, std::nullopt, std::nullopt},
        {"a folder inside the session", session / "src", "gitdir: /r/.git/worktrees/s\n", std::nullopt},
        {"not a session folder", legacy / "worktrees" / "k1" / "other", "gitdir: /r/.git/worktrees/s\n",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from nothing; otherwise the row without a `.git` file would find the one
        // written by the row before.
        fs::remove_all(legacy / "worktrees");
        fs::create_directories(c.folder);
        if (c.dot_git) write_file(c.folder / ".git", *c.dot_git);
        EXPECT_EQ(workspaces::first_run::legacy_copy_gitdir_of(c.folder, legacy), c.answer);
    }
}

// The checkpoints of a session folder of the earlier layout use the earlier repository.
TEST(LegacyCopyGitdir, CheckpointsOfALegacySessionFolderUseTheLegacyRepository) {
    // The session is written below the app's data folder, so the temporary home has to be in place
    // before that folder's path is asked for.
    testing_support::TempHome home;
    const fs::path legacy = platform::app_data_dir();
    const fs::path session = legacy / "worktrees" / "k1" / "session-x";
    write_file(session / ".git", "gitdir: " + (legacy / "git" / "k1" / "worktrees" / "session-x").string() + "\n");
    EXPECT_EQ(workspaces::first_run::legacy_copy_gitdir(session, legacy), legacy / "git" / "k1");
    // Only the session's path is passed, so the checkpoints must recognise the earlier layout by
    // themselves and reach the same repository as the direct call above.
    auto gitdir = checkpoint::project_gitdir(session.string());
    ASSERT_TRUE(gitdir.ok()) << gitdir.error();
    EXPECT_EQ(*gitdir, legacy / "git" / "k1");
}

// A default-constructed value, with no numbers, is what the test expects for a missing or
// unreadable file.
struct Numbers {
    std::vector<int> values;
};
// Every digit becomes a value of its own, so `[1, 2]` gives 1 and 2, and `[12]` would give the
// same. The error text comes back in the log line checked below.
tolvane::Result<Numbers> parse_numbers(std::string_view text) {
    if (text.empty() || text.front() != '[') return tolvane::fail("expected a list at line 1 column 1");
    Numbers numbers;
    for (char c : text)
        if (c >= '0' && c <= '9') numbers.values.push_back(c - '0');
    return numbers;
}

// Three outcomes are told apart: parsed contents, an empty value when the file is missing or was
// set aside, and no value at all when something is there that could not be read.
TEST(ReadLegacy, ReadsSetsAsideOrLeavesTheFile) {
    testing_support::TempDir dir;
    const fs::path file = dir.path() / "legacy.json";
    const std::function<tolvane::Result<Numbers>(std::string_view)> parse = parse_numbers;
    auto read = [&] { return workspaces::first_run::read_legacy<Numbers>(file, parse); };

    {
        SCOPED_TRACE("missing");
        LogCapture logs;
        auto got = read();
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(got->values.empty());
        EXPECT_TRUE(logs.messages().empty());
    }
    {
        SCOPED_TRACE("read");
        write_file(file, "[1, 2]");
        auto got = read();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->values, (std::vector<int>{1, 2}));
    }
    struct Unreadable {
        const char* name;
        std::string bytes;
        std::string reason;
    };
    // The second row starts with `[`, so `parse_numbers` alone would accept it; the refusal has to
    // come from the reader's own check of the bytes.
    for (const auto& c : std::vector<Unreadable>{{"refused", "{}", "expected a list at line 1 column 1"},
                                                 {"not UTF-8", "[1, \xff]", "stream did not contain valid UTF-8"}}) {
        SCOPED_TRACE(c.name);
        // Clears what the previous row set aside, so the bytes compared at the end can only be
        // this row's.
        fs::remove(dir.path() / "legacy.json.unreadable");
        write_file(file, c.bytes);
        LogCapture logs;
        auto got = read();
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(got->values.empty());
        EXPECT_TRUE(logs.contains(file.string() + ": unreadable (" + c.reason + ")"));
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(testing_support::read_file(dir.path() / "legacy.json.unreadable"), c.bytes);
    }
    // A folder or a pipe in the file's place is not read and stays where it is.
    struct NotRead {
        const char* name;
        std::function<void()> make;
        std::string error;
    };
    // The `ASSERT_EQ` inside the lambda leaves only the lambda when it fails; the loop body would
    // still go on.
    const std::vector<NotRead> not_read = {
        {"a folder", [&] { fs::create_directories(file); }, "Is a directory"},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "Invalid argument"},
    };
    for (const auto& c : not_read) {
        SCOPED_TRACE(c.name);
        // The first row leaves its folder in place, and `mkfifo` fails where something already
        // exists.
        fs::remove_all(file);
        c.make();
        LogCapture logs;
        // Opening a pipe for reading normally waits for a writer, and there is none here, so the
        // call must return without waiting.
        EXPECT_FALSE(read().has_value());
        const auto lines = logs.lines();
        // Stops the test here if the count is wrong, since the checks below index the first line.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, logging::Level::error);
        EXPECT_EQ(lines[0].target, "tolvane_desktop_lib::workspaces::first_run");
        EXPECT_EQ(lines[0].message, file.string() + ": not read (" + c.error + "); the file stays");
        EXPECT_TRUE(fs::exists(file));
    }
}

}  // namespace legacy_readers_test
}  // namespace
