// Files the session ignores where the folder now tracks something, on real repositories: git's
// merge takes an ignored file for expendable, so a Pull, or the fold-back of a Save that keeps the
// session, would overwrite or delete it with no object anywhere holding what it held. Both refuse
// first and name the files; nothing of the session or the folder changes. Ignored files the merge
// writes nowhere near stay out of the way.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "sessions/folder_and_session.h"
#include "sessions/ignored_files.h"
#include "sessions/pull.h"
#include "sessions/save.h"
#include "support/files.h"

namespace {
namespace ignored_files_test {

namespace fs = std::filesystem;
using checkpoint_fixture::visible_state;
using session_fixture::Files;
using session_fixture::FolderAndSession;
using testing_support::read_file;
using testing_support::write_file;

struct IgnoredCase {
    const char* name;
    const char* rules;       // the session's `.gitignore`, committed
    Files session_ignored;   // files the session then writes, all ignored
    Files folder_new;        // what the user adds to the folder afterwards
    const char* listed;      // the refusal's paths; empty: nothing is in the way
};

const IgnoredCase CASES[] = {
    {"an ignored file where the folder adds one", "scratch.md\n", {{"scratch.md", "the agent's notes\n"}},
     {{"scratch.md", "the user's text\n"}}, "scratch.md"},
    {"an ignored folder where the folder adds a file", "build/\n", {{"build/out.o", "object\n"}},
     {{"build", "a file named build\n"}}, "build/out.o"},
    {"an ignored file where the folder adds a folder", "cache\n", {{"cache", "cached\n"}},
     {{"cache/index.txt", "the user's index\n"}}, "cache"},
    {"ignored files inside an ignored folder the folder fills", "logs/\n",
     {{"logs/today.log", "session log\n"}, {"logs/old.log", "kept\n"}},
     {{"logs/today.log", "the user's log\n"}, {"logs/new.log", "nothing stands here\n"}}, "logs/today.log"},
    {"an ignored file named like a pattern", "*.md\n", {{"n[1] *.md", "the agent's\n"}, {"n1 a.md", "kept\n"}},
     {{"n[1] *.md", "the user's\n"}}, "n[1] *.md"},
    {"ignored files elsewhere", "*.tmp\n", {{"work.tmp", "scratch\n"}}, {{"notes.txt", "the user's\n"}}, ""},
};

// The case's session and folder, with the folder snapshotted onto `main` after the user's files.
void arrange(FolderAndSession& f, const IgnoredCase& c) {
    f.fork();
    write_file(f.worktree / ".gitignore", c.rules);
    f.turn();
    for (const auto& [path, content] : c.session_ignored) write_file(f.worktree / path, content);
    for (const auto& [path, content] : c.folder_new) write_file(f.ws.folder() / path, content);
    f.snapshot();
}

std::string refusal(const std::string& start, const std::string& listed, const std::string& nothing) {
    return start + "the folder's files would replace files the session ignores: " + listed + ". " + nothing +
           " — move them or add them to the session first.";
}

TEST(IgnoredFilesInTheWay, APullRefusesAndChangesNothing) {
    for (const IgnoredCase& c : CASES) {
        SCOPED_TRACE(c.name);
        FolderAndSession f(Files{{"a.txt", "one"}});
        arrange(f, c);
        const std::string head = f.session_git({"rev-parse", "HEAD"});
        const auto session_before = visible_state(f.worktree);

        auto pulled = sessions::pull_session(f.target(), std::nullopt);
        if (std::string(c.listed).empty()) {
            ASSERT_TRUE(pulled.ok()) << pulled.error();
            EXPECT_TRUE(std::holds_alternative<sessions::pull_outcome::Pulled>(*pulled));
            for (const auto& [path, content] : c.session_ignored) EXPECT_EQ(read_file(f.worktree / path), content);
            continue;
        }
        ASSERT_FALSE(pulled.ok()) << "the Pull replaced an ignored file";
        EXPECT_EQ(pulled.error(), refusal("Couldn't update session 'Fix': ", c.listed, "Nothing was changed"));
        EXPECT_EQ(visible_state(f.worktree), session_before);
        EXPECT_EQ(f.session_git({"rev-parse", "HEAD"}), head);
        EXPECT_FALSE(checkpoint_fixture::git({"rev-parse", "-q", "--verify", "MERGE_HEAD"}, f.worktree).ok);
    }
}

// A Save that keeps the session folds the published `main` back into it: it refuses before the folder
// is written. A closing Save goes through: the worktree, ignored files and all, is removed by design.
TEST(IgnoredFilesInTheWay, ASaveThatKeepsTheSessionRefusesBeforeWriting) {
    for (const IgnoredCase& c : CASES) {
        SCOPED_TRACE(c.name);
        FolderAndSession f(Files{{"a.txt", "one"}});
        arrange(f, c);
        write_file(f.worktree / "a.txt", "the session's change");
        const auto folder_before = visible_state(f.ws.folder());
        const auto session_files_before = c.session_ignored;

        const auto saved = sessions::apply_save(f.target(), false, false);
        if (std::string(c.listed).empty()) {
            ASSERT_TRUE(saved.ok()) << saved.error();
            EXPECT_EQ(read_file(f.ws.folder() / "a.txt"), "the session's change");
            for (const auto& [path, content] : c.session_ignored) EXPECT_EQ(read_file(f.worktree / path), content);
            continue;
        }
        ASSERT_FALSE(saved.ok()) << "the Save replaced an ignored file";
        EXPECT_EQ(saved.error(), refusal("Couldn't save session 'Fix': ", c.listed, "Nothing was written"));
        EXPECT_EQ(visible_state(f.ws.folder()), folder_before);
        for (const auto& [path, content] : session_files_before) EXPECT_EQ(read_file(f.worktree / path), content);
        EXPECT_EQ(f.ws.git_dir({"for-each-ref", "refs/tolvane/publishing"}), "");
    }
}

// A session whose work `main` already holds (here: none since its fork) still folds `main` back in:
// the same refusal. The folder stopped ignoring `scratch.md` and tracks one; the session still
// ignores its own.
TEST(IgnoredFilesInTheWay, ASaveWithNothingToPublishStillRefusesTheFoldBack) {
    FolderAndSession f(Files{{"a.txt", "one"}, {".gitignore", "scratch.md\n"}});
    f.fork();
    write_file(f.worktree / "scratch.md", "the agent's notes\n");
    write_file(f.ws.folder() / ".gitignore", "");
    write_file(f.ws.folder() / "scratch.md", "the user's text\n");
    const auto folder_before = visible_state(f.ws.folder());

    const auto saved = sessions::apply_save(f.target(), false, false);
    ASSERT_FALSE(saved.ok()) << "the fold-back replaced an ignored file";
    EXPECT_EQ(saved.error(), refusal("Couldn't save session 'Fix': ", "scratch.md", "Nothing was written"));
    EXPECT_EQ(read_file(f.worktree / "scratch.md"), "the agent's notes\n");
    EXPECT_EQ(visible_state(f.ws.folder()), folder_before);
}

TEST(IgnoredFilesInTheWay, ManyPathsAreShownTwentyAndCounted) {
    FolderAndSession f(Files{{"a.txt", "one"}});
    f.fork();
    write_file(f.worktree / ".gitignore", "gen/\n");
    f.turn();
    for (int i = 0; i < 300; ++i) {
        const std::string name = "gen/f" + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i);
        write_file(f.worktree / name, "session\n");
        write_file(f.ws.folder() / name, "folder\n");
    }
    f.snapshot();

    const std::string head = f.session_git({"rev-parse", "HEAD"});
    auto listed = sessions::ignored_files_a_merge_replaces(f.folder_git(), f.worktree, head, "refs/heads/main");
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_EQ(listed->size(), 300u);
    auto pulled = sessions::pull_session(f.target(), std::nullopt);
    ASSERT_FALSE(pulled.ok());
    const std::string tail = "gen/f019, and 280 more. Nothing was changed — move them or add them to the session first.";
    EXPECT_EQ(pulled.error().substr(pulled.error().size() - tail.size()), tail) << pulled.error();
}

}  // namespace ignored_files_test
}  // namespace
