// Project gitdir set-up with real git: the bare repository with its first commit, reflogs and
// ignore block; repair of a lost index; a stale index.lock; one commit for concurrent callers;
// and the file-only reading of HEAD through loose and packed refs.
#include "tolvane_git/gitdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "private_folders/private_folders.h"
#include "private_folders/repository_attributes.h"
#include "process/process.h"
#include "support/command_call.h"
#include "support/fifo_writer.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "tolvane_ignore/tolvane_ignore.h"

namespace {

namespace fs = std::filesystem;
using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::TempHome;
using testing_support::write_file;

// Runs the gitdir set-up against real git in a temporary home and inspects the result through git
// commands and plain file reads. Most tests share a fixture that isolates git's configuration and
// sets a current account, then call `ensure_initialized`, damage or pre-fill the gitdir, and call
// it again to see what is repaired, kept or reported. The closing table needs no repository: it
// writes ref files by hand and asks whether HEAD reaches a commit id. This constant is the
// 40-digit id those files use.
const std::string ID = "0123456789abcdef0123456789abcdef01234567";

// The defaults describe a failed run, so a git that could not be started reads as not ok with
// empty output.
struct GitRun {
    bool ok = false;
    std::string out;
};

// Passes `--git-dir` explicitly, so git does not search for a repository from the test's working
// directory.
GitRun git(const fs::path& gitdir, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "--git-dir", gitdir.string()});
    auto out = process::run({.argv = args});
    // This covers a process that could not be run; a git that ran and exited with an error is
    // reported through `ok` below, with its output kept.
    if (!out.ok()) return {};
    // Trailing newlines go, so one-line answers compare directly; newlines between lines stay, as
    // the two-line attribute check relies on.
    std::string text = out->out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return {out->status.success(), text};
}

class Gitdir : public ::testing::Test {
protected:
    void SetUp() override {
        // The user's default branch is deliberately not `main`, so a test that finds `main` knows
        // the set-up chose it rather than inheriting it.
        write_file(global_config, "[init]\n\tdefaultBranch = trunk\n");
        tolvane::managed::clear();
        tolvane::managed::manage(std::make_shared<tolvane::AppState>());
        ASSERT_TRUE(accounts::set_current("tester"));
    }
    void TearDown() override {
        accounts::set_current(std::nullopt);
        tolvane::managed::clear();
    }
    // Works out the path without running the set-up, so tests can place files there first. It
    // returns a value, which rules out the ASSERT macros; a failure is recorded and an empty path
    // returned.
    fs::path expected_gitdir() {
        auto gitdir = private_folders::gitdir(folder.path().native());
        EXPECT_TRUE(gitdir.ok());
        return gitdir.ok() ? *gitdir : fs::path();
    }
    // Every commit object in the repository, reachable or not.
    int commit_objects(const fs::path& gitdir) {
        // Git prints one type per object, so counting the word counts commits: `commit` and `tree`
        // on two lines give 1.
        const std::string all = git(gitdir, {"cat-file", "--batch-all-objects", "--batch-check=%(objecttype)"}).out;
        int commits = 0;
        for (std::size_t at = all.find("commit"); at != std::string::npos; at = all.find("commit", at + 1)) ++commits;
        return commits;
    }

    // Members are initialised in the order declared: the config path needs `home`, and the
    // environment variable needs the config path. Keep this order.
    TempHome home;
    fs::path global_config = home.root() / "gitconfig";
    ScopedEnv global{"GIT_CONFIG_GLOBAL", global_config.string()};
    // Keeps the machine's system-wide git configuration out of the results.
    ScopedEnv no_system{"GIT_CONFIG_NOSYSTEM", "1"};
    TempDir folder;
};

TEST_F(Gitdir, ANewGitdirIsBareWithOneInitialCommitOnMain) {
    // A file in the folder makes the later empty-tree check meaningful: set-up must not commit
    // what it finds there.
    write_file(folder.path() / "file.txt", "not committed\n");
    auto gitdir = tolvane_git::ensure_initialized(folder.path());
    ASSERT_TRUE(gitdir.ok()) << gitdir.error();
    EXPECT_EQ(*gitdir, expected_gitdir());

    // The log prints one line per commit, so this equality also proves that `main` has a single
    // commit.
    EXPECT_EQ(git(*gitdir, {"log", "--format=%an|%s", "main"}).out, "Tolvane Desktop|Initial commit");
    EXPECT_EQ(git(*gitdir, {"config", "core.bare"}).out, "true");
    EXPECT_EQ(git(*gitdir, {"config", "core.logAllRefUpdates"}).out, "true");
    // `git config` exits with an error for a key that is not set, so the failed run, not just the
    // empty text, shows that no worktree is recorded.
    const GitRun worktree = git(*gitdir, {"config", "core.worktree"});
    EXPECT_FALSE(worktree.ok);
    EXPECT_EQ(worktree.out, "");
    EXPECT_EQ(git(*gitdir, {"symbolic-ref", "HEAD"}).out, "refs/heads/main");  // not the user's default
    EXPECT_EQ(git(*gitdir, {"ls-tree", "main"}).out, "");                     // the empty tree
    // Only the end of the file is compared, which leaves room for other text ahead of the managed
    // block.
    EXPECT_TRUE(read_file(*gitdir / "info" / "exclude").ends_with(tolvane_ignore::managed_block()));
    EXPECT_TRUE(tolvane_git::has_index(*gitdir));
    EXPECT_TRUE(tolvane_git::has_initial_commit(*gitdir));
    EXPECT_TRUE(fs::exists(*gitdir / "logs" / "refs" / "heads" / "main"));  // reflogs are on

    // The folder is untouched, and the next call finds the gitdir healthy.
    EXPECT_FALSE(fs::exists(folder.path() / ".git"));
    auto again = tolvane_git::ensure_initialized(folder.path());
    ASSERT_TRUE(again.ok()) << again.error();
    // `rev-list` sees reachable commits only; the object count after it would also reveal a second
    // commit that was made and then dropped.
    EXPECT_EQ(git(*gitdir, {"rev-list", "--count", "main"}).out, "1");
    EXPECT_EQ(commit_objects(*gitdir), 1);
}

// Snapshots store the folder's bytes unchanged: the new repository's own attributes file turns
// every conversion off over the folder's `.gitattributes`, and its config over the user's.
TEST_F(Gitdir, ANewGitdirStoresFilesAsTheyAre) {
    // Hostile user settings: both would change line endings if the repository did not override
    // them.
    write_file(global_config, "[init]\n\tdefaultBranch = trunk\n[core]\n\tautocrlf = input\n\teol = crlf\n");
    auto gitdir = tolvane_git::ensure_initialized(folder.path());
    ASSERT_TRUE(gitdir.ok()) << gitdir.error();
    EXPECT_EQ(read_file(*gitdir / "info" / "attributes"), "* -text -ident -filter -eol -working-tree-encoding\n");
    // `--local` reads the repository's own config alone, so the user's `input` cannot show up
    // here.
    EXPECT_EQ(git(*gitdir, {"config", "--local", "core.autocrlf"}).out, "false");
    // `core.eol` is left unset in the repository; with `-text` in force, git does no line-ending
    // conversion for it to influence.
    EXPECT_FALSE(git(*gitdir, {"config", "--local", "core.eol"}).ok);

    write_file(folder.path() / ".gitattributes", "*.txt text eol=crlf ident\n");
    // Git ranks `info/attributes` above a `.gitattributes` in the tree, so `text` and `ident`
    // report `unset`, the state that `-text` and `-ident` give, although the folder's file asks
    // for both.
    const GitRun attrs = git(*gitdir, {"--work-tree", folder.path().string(), "check-attr", "text", "ident", "--", "a.txt"});
    EXPECT_EQ(attrs.out, "a.txt: text: unset\na.txt: ident: unset");
}

// The attributes file is the private repository's own; one replaced by a link or a FIFO is neither
// followed nor waited on (a FIFO with no writer would stop every open of the repository, and a
// link's target can be changed later to turn the conversions on again): it is replaced by the
// regular file, whatever it yields when read.
TEST_F(Gitdir, AnAttributesFileReplacedByALinkOrAFifoIsWrittenAgainAsAFile) {
    auto made = tolvane_git::ensure_initialized(folder.path());
    ASSERT_TRUE(made.ok()) << made.error();
    const fs::path attributes = *made / "info" / "attributes";
    const std::string as_is(private_folders::STORE_AS_IS_ATTRIBUTES);
    TempDir outside;
    write_file(outside.path() / "attributes", as_is);

    struct Case {
        const char* name;
        std::function<void()> replace;
    };
    // The writer and the descriptor live outside the cases because the FIFO lambda creates them
    // and the loop body must release them after the call under test.
    std::unique_ptr<testing_support::FifoWriter> writer;
    int fifo_reader = -1;
    const Case cases[] = {
        {"a link to a file holding the same text",
         [&] { fs::create_symlink(outside.path() / "attributes", attributes); }},
        {"a FIFO that yields the same text",
         [&] {
             writer = std::make_unique<testing_support::FifoWriter>(attributes, as_is);
             // A reader of the test's own lets the writer finish even once the FIFO is replaced.
             fifo_reader = ::open(attributes.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the regular file that set-up, or the previous case, left, since neither a link
        // nor a FIFO can be created over an existing name.
        fs::remove(attributes);
        c.replace();
        auto kept = private_folders::keep_files_as_they_are(*made);
        EXPECT_TRUE(kept.ok()) << kept.error();
        // The writer is released while the test's reader is still open, because a writer without a
        // reader could not finish. In the link case both are unset and these lines do nothing.
        writer.reset();
        if (fifo_reader >= 0) ::close(fifo_reader);
        fifo_reader = -1;
        // `symlink_status` looks at the name itself; `status` would follow a surviving link and
        // report its target as a regular file.
        EXPECT_EQ(fs::symlink_status(attributes).type(), fs::file_type::regular);
        EXPECT_EQ(read_file(attributes), as_is);
        // Replacing the link must leave its target in place with its text.
        EXPECT_EQ(read_file(outside.path() / "attributes"), as_is);
    }
}

// `std::launch::async` puts each call on its own thread; the default policy could defer them and
// run them one after another inside `get`.
TEST_F(Gitdir, ConcurrentCallsMakeOneCommit) {
    std::vector<std::future<tolvane::Result<fs::path>>> calls;
    for (int i = 0; i < 4; ++i)
        calls.push_back(std::async(std::launch::async, [&] { return tolvane_git::ensure_initialized(folder.path()); }));
    for (auto& call : calls) {
        auto gitdir = call.get();
        ASSERT_TRUE(gitdir.ok()) << gitdir.error();
        EXPECT_EQ(*gitdir, expected_gitdir());
    }
    // Counts unreachable commits too. Two callers that both committed could still leave `main`
    // with one commit, and only the object count would tell.
    EXPECT_EQ(commit_objects(expected_gitdir()), 1);
    EXPECT_EQ(git(expected_gitdir(), {"rev-list", "--count", "main"}).out, "1");
}

// Both passes use the same folder, so the second starts from the repository the first one
// repaired.
TEST_F(Gitdir, AMissingOrEmptyIndexIsRepairedFromHead) {
    for (bool empty_file : {false, true}) {
        SCOPED_TRACE(empty_file ? "empty index" : "no index");
        auto gitdir = tolvane_git::ensure_initialized(folder.path());
        ASSERT_TRUE(gitdir.ok()) << gitdir.error();
        const std::string head = git(*gitdir, {"rev-parse", "main"}).out;
        if (empty_file)
            write_file(*gitdir / "index", "");
        else
            fs::remove(*gitdir / "index");
        // An index file of zero bytes must count as unhealthy just like a missing one, otherwise
        // the repair would be skipped.
        EXPECT_FALSE(tolvane_git::healthy_and_seeded(*gitdir));

        LogCapture logs;
        auto repaired = tolvane_git::ensure_initialized(folder.path());
        ASSERT_TRUE(repaired.ok()) << repaired.error();
        EXPECT_TRUE(tolvane_git::has_index(*gitdir));
        EXPECT_TRUE(logs.contains("Repairing missing index for gitdir \"" + gitdir->string() +
                                  "\" (legacy libgit2 cold-init)"));
        // The branch still points at the same commit and no new one exists, so the index was
        // rebuilt without committing again.
        EXPECT_EQ(git(*gitdir, {"rev-parse", "main"}).out, head);
        EXPECT_EQ(commit_objects(*gitdir), 1);
    }
}

TEST_F(Gitdir, AStaleIndexLockIsRemovedBeforeANewStart) {
    const fs::path gitdir = expected_gitdir();
    // The lock is put in place before any repository exists there. Git refuses to update an index
    // while `index.lock` is present, so set-up has to clear it first.
    write_file(gitdir / "index.lock", "left by a killed git");
    LogCapture logs;
    auto made = tolvane_git::ensure_initialized(folder.path());
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_FALSE(fs::exists(gitdir / "index.lock"));
    EXPECT_TRUE(logs.contains("Removing stale index.lock at \"" + (gitdir / "index.lock").string() + "\""));
    EXPECT_EQ(git(gitdir, {"log", "--format=%s", "main"}).out, "Initial commit");
}

TEST_F(Gitdir, AHeadNamingNoRefGetsANewInitialCommit) {
    const fs::path gitdir = expected_gitdir();
    // `init -b other` leaves HEAD pointing at a branch with no commit yet: a valid repository that
    // still lacks its first commit.
    ASSERT_TRUE(git(gitdir, {"init", "--bare", "-b", "other"}).ok);
    EXPECT_FALSE(tolvane_git::has_initial_commit(gitdir));
    auto made = tolvane_git::ensure_initialized(folder.path());
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_TRUE(tolvane_git::has_initial_commit(gitdir));
    // Asks for HEAD, not `main`, because this repository was started on another branch.
    EXPECT_EQ(git(gitdir, {"log", "--format=%an|%s", "HEAD"}).out, "Tolvane Desktop|Initial commit");
}

TEST_F(Gitdir, SetUpFailuresAreTextsAndIgnoreFailuresOnlyWarnings) {
    const fs::path gitdir = expected_gitdir();
    // A regular file at the gitdir's path makes creating the directory fail; it is removed below
    // so that the second half can set up normally.
    write_file(gitdir, "a file where the gitdir should be");
    auto blocked = tolvane_git::ensure_initialized(folder.path());
    ASSERT_FALSE(blocked.ok());
    EXPECT_TRUE(blocked.error().starts_with("Failed to create gitdir: ")) << blocked.error();
    fs::remove(gitdir);

    ASSERT_TRUE(tolvane_git::ensure_initialized(folder.path()).ok());
    // The byte 0xFF cannot occur in UTF-8, so the exclude file cannot be read as text.
    const std::string unreadable = "\xff\xfe\n";
    write_file(gitdir / "info" / "exclude", unreadable);
    LogCapture logs;
    auto used = tolvane_git::ensure_initialized(folder.path());
    ASSERT_TRUE(used.ok()) << used.error();
    EXPECT_TRUE(logs.contains("Failed to seed Tolvane ignore list for gitdir \"" + gitdir.string() + "\": \"" +
                              (gitdir / "info" / "exclude").string() +
                              "\" is not valid UTF-8; refusing to overwrite it"));
    // The call succeeds, yet the file keeps its bytes: the ignore list is optional, and content
    // that cannot be decoded is not replaced.
    EXPECT_EQ(read_file(gitdir / "info" / "exclude"), unreadable);
}

// HEAD read from files alone: loose refs, packed refs, chains of symbolic refs.
TEST(InitialCommit, Table) {
    // Each file is a path relative to the gitdir with its content; `expected` is what
    // `has_initial_commit` must return.
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        bool expected;
    };
    // The symbolic-ref pair fixes the depth limit: HEAD, a, b and c are four links and d yields
    // the id, which is accepted; putting e in between makes five links, which is refused even
    // though an id lies at the end. Other rows mark exact matching: 39 digits are not an id,
    // `mainx` does not stand for `main`, and a blank loose file does not hide the packed entry.
    const std::vector<Case> cases = {
        {"loose ref", {{"HEAD", "ref: refs/heads/main\n"}, {"refs/heads/main", ID + "\n"}}, true},
        {"ref only in packed-refs",
         {{"HEAD", "ref: refs/heads/main\n"},
          {"packed-refs", "# pack-refs with: peeled fully-peeled sorted\n" + ID + " refs/heads/main\n^" + ID + "\n"}},
         true},
        {"empty loose file falls back to packed-refs",
         {{"HEAD", "ref: refs/heads/main"}, {"refs/heads/main", " \n"}, {"packed-refs", ID + " refs/heads/main\n"}},
         true},
        {"detached HEAD", {{"HEAD", ID + "\n"}}, true},
        {"ref that exists nowhere", {{"HEAD", "ref: refs/heads/main\n"}}, false},
        {"no HEAD", {}, false},
        {"short value", {{"HEAD", "ref: refs/heads/main\n"}, {"refs/heads/main", ID.substr(0, 39)}}, false},
        {"HEAD and three more symbolic refs",
         {{"HEAD", "ref: refs/a"}, {"refs/a", "ref: refs/b"}, {"refs/b", "ref: refs/c"}, {"refs/c", "ref: refs/d"},
          {"refs/d", ID}},
         true},
        {"one symbolic ref more",
         {{"HEAD", "ref: refs/a"}, {"refs/a", "ref: refs/b"}, {"refs/b", "ref: refs/c"}, {"refs/c", "ref: refs/e"},
          {"refs/e", "ref: refs/d"}, {"refs/d", ID}},
         false},
        {"a name leaving the gitdir is not read", {{"HEAD", "ref: ../outside"}, {"../outside", ID}}, false},
        {"a packed line for another name", {{"HEAD", "ref: refs/heads/main"}, {"packed-refs", ID + " refs/heads/mainx\n"}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root;
        // The gitdir sits one level below the temporary root, so `../outside` is a real file
        // holding a valid id. The false result therefore comes from refusing the name, not from a
        // missing file.
        const fs::path gitdir = root.path() / "git";
        fs::create_directories(gitdir);
        for (const auto& [name, content] : c.files) write_file(gitdir / name, content);
        EXPECT_EQ(tolvane_git::has_initial_commit(gitdir), c.expected);
    }
}

}  // namespace
