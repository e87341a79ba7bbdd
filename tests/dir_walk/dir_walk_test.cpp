// The folder walk on real trees: hidden entries, links, the ignore files that apply inside and
// outside a git repository and their precedence, pruning, stopping and unreadable folders.
#include "dir_walk/dir_walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "process/process.h"
#include "support/as_nobody.h"
#include "support/command_call.h"
#include "support/fifo_writer.h"
#include "support/files.h"
#include "support/forged_value.h"
#include "support/limited_child.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using dir_walk::Control;
using dir_walk::Entry;
using dir_walk::FileType;
using dir_walk::Options;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::TempHome;
using testing_support::write_file;

using Names = std::set<std::string>;

// The walk's entries below the root as relative paths ("dir/" for folders, "link@" for links),
// and its errors.
struct Walked {
    // A set drops the visiting order and would merge duplicates, so tests about order or the
    // number of visits read `in_order` instead.
    Names names;
    std::vector<std::string> errors;
    // Holds the root too, which `names` leaves out: after a successful walk index 0 is the root
    // and index 1 the first entry below it.
    std::vector<Entry> in_order;
};

// Both callbacks always answer go_on, so the walk runs to its end even after errors. A test that
// has to stop early calls `dir_walk::walk` itself.
Walked walk(const fs::path& root, Options options = {}) {
    Walked out;
    dir_walk::walk(
        root, options,
        [&](const Entry& e) {
            out.in_order.push_back(e);
            // The root's relative path is empty, so without this return its name would enter the
            // set as a bare "/".
            if (e.depth == 0) return Control::go_on;
            std::string name = e.relative.string();
            if (e.type == FileType::dir) name += "/";
            // The type is that of the link itself: a link to a folder becomes "sub/to-target@",
            // not "sub/to-target/".
            if (e.type == FileType::symlink) name += "@";
            out.names.insert(name);
            return Control::go_on;
        },
        [&](const std::string& error) {
            out.errors.push_back(error);
            return Control::go_on;
        });
    return out;
}

// Every walk below runs with a private home and git configuration, so the user's own global
// excludes file never leaks in.
class DirWalk : public ::testing::Test {
protected:
    // Declared before `global_config`, whose initializer calls `home.root()`; members are built in
    // this order, so moving it down would use an unbuilt object.
    TempHome home;
    TempDir dir;
    // The variable names a file that need not exist: many tests never write it and then run with
    // no global settings. Tests that need an excludesFile write this very path.
    ScopedEnv global_config{"GIT_CONFIG_GLOBAL", (home.root() / "gitconfig").string()};
    ScopedEnv no_system{"GIT_CONFIG_NOSYSTEM", "1"};

    // A folder inside the temporary one, so a test can also put files above the walk's root or
    // beside it, such as a parent `.ignore` or a second repository. It does not exist until a
    // helper creates something in it.
    fs::path root() const { return dir.path() / "tree"; }
    void file(const std::string& relative, const std::string& bytes = "x") { write_file(root() / relative, bytes); }
    void folder(const std::string& relative) { fs::create_directories(root() / relative); }
    // Makes the tree's root a git repository top with a `.git` folder (not run through git: the
    // walker only looks for the entry).
    void make_repo() { fs::create_directories(root() / ".git" / "info"); }
    // Hidden entries are walked by default, so without this filter a repository's ".git/" and
    // ".git/info/" would have to stand in each expected set. The filter only keeps `.git` from
    // being visited; the walker still finds it when it decides whether the tree is a repository.
    // It drops a `.git` file as well.
    Options no_git_folder() {
        Options o;
        o.filter_entry = [](const Entry& e) { return e.name != ".git"; };
        return o;
    }
};

TEST_F(DirWalk, TheRootComesFirstThenEveryEntryInDirectoryOrder) {
    file("a.txt");
    file("sub/b.txt");
    folder("empty");
    const Walked w = walk(root());
    // An assertion that ends the test, because the lines below index the first element.
    ASSERT_FALSE(w.in_order.empty());
    EXPECT_EQ(w.in_order[0].depth, 0u);
    EXPECT_EQ(w.in_order[0].path, root());
    EXPECT_TRUE(w.in_order[0].relative.empty());
    EXPECT_EQ(w.in_order[0].name, "tree");
    EXPECT_EQ(w.in_order[0].type, FileType::dir);
    EXPECT_EQ(w.names, (Names{"a.txt", "sub/", "sub/b.txt", "empty/"}));
    EXPECT_TRUE(w.errors.empty());
    for (const Entry& e : w.in_order) {
        if (e.relative == "sub/b.txt") {
            EXPECT_EQ(e.path, root() / "sub" / "b.txt");
            EXPECT_EQ(e.name, "b.txt");
            EXPECT_EQ(e.depth, 2u);
            EXPECT_EQ(e.type, FileType::file);
        }
    }
    // A folder comes right before its contents.
    const auto pos = [&](const std::string& rel) {
        // Gives the index of the entry, or the size of the list when it is missing. A missing
        // "sub" therefore cannot satisfy the check below: its position plus one lies past every
        // possible index.
        return std::find_if(w.in_order.begin(), w.in_order.end(), [&](const Entry& e) { return e.relative == rel; }) -
               w.in_order.begin();
    };
    // "sub" holds a single file, so the two must be neighbours whatever order the siblings come
    // in.
    EXPECT_EQ(pos("sub/b.txt"), pos("sub") + 1);
}

TEST_F(DirWalk, HiddenEntriesAreWalkedOnlyWhenAskedFor) {
    file(".hidden");
    file(".config/x");
    file("shown");
    EXPECT_EQ(walk(root()).names, (Names{".hidden", ".config/", ".config/x", "shown"}));
    Options o;
    // `.config/x` has no dot in its own name; it goes because its folder is not entered.
    o.hidden = false;
    EXPECT_EQ(walk(root(), o).names, (Names{"shown"}));
}

// A followed link would show up in the names as "sub/to-target/inside", and following "loop",
// which points back at the root, would have no natural end. The dangling link must give no error,
// since its target is not needed to report it.
TEST_F(DirWalk, SymbolicLinksAreReportedAndNeverFollowed) {
    file("target/inside");
    folder("sub");
    fs::create_directory_symlink(root() / "target", root() / "sub" / "to-target");
    fs::create_symlink("missing", root() / "dangling");
    fs::create_directory_symlink(root(), root() / "loop");
    const Walked w = walk(root());
    EXPECT_EQ(w.names, (Names{"target/", "target/inside", "sub/", "sub/to-target@", "dangling@", "loop@"}));
    EXPECT_TRUE(w.errors.empty());
}

// The root is the exception to links not being followed. Paths keep the spelling the caller gave:
// the entry is "alias/x", not "real/x".
TEST_F(DirWalk, ARootThatIsALinkToAFolderIsWalked) {
    file("real/x");
    fs::create_directory_symlink(root() / "real", dir.path() / "alias");
    const Walked w = walk(dir.path() / "alias");
    EXPECT_EQ(w.names, (Names{"x"}));
    EXPECT_EQ(w.in_order.at(1).path, dir.path() / "alias" / "x");
}

// The only entry has depth 0, which `names` skips, so this test has to look at `in_order`.
TEST_F(DirWalk, ARootThatIsAFileIsVisitedAlone) {
    file("only");
    const Walked w = walk(root() / "only");
    ASSERT_EQ(w.in_order.size(), 1u);
    EXPECT_EQ(w.in_order[0].type, FileType::file);
    EXPECT_EQ(w.in_order[0].name, "only");
    EXPECT_TRUE(w.errors.empty());
}

// The entry callback must not run for a root that cannot be found. The error text is the path, a
// colon and the system's message.
TEST_F(DirWalk, AMissingRootIsAnErrorOnly) {
    const Walked w = walk(root() / "nothing");
    EXPECT_TRUE(w.in_order.empty());
    ASSERT_EQ(w.errors.size(), 1u);
    EXPECT_EQ(w.errors[0], (root() / "nothing").string() + ": No such file or directory");
}

// The same tree is walked twice and only the `.git` folder is added in between, so the change in
// the result comes from the repository alone. "build/" takes "build/out" with it.
TEST_F(DirWalk, GitignoreAppliesOnlyInsideARepository) {
    file(".gitignore", "*.log\nbuild/\n");
    file("a.log");
    file("build/out");
    file("keep.txt");
    EXPECT_EQ(walk(root()).names, (Names{".gitignore", "a.log", "build/", "build/out", "keep.txt"}));

    make_repo();
    EXPECT_EQ(walk(root(), no_git_folder()).names, (Names{".gitignore", "keep.txt"}));
}

// The file points at a folder that does not exist, yet the rules apply: the presence of the `.git`
// entry is enough.
TEST_F(DirWalk, AGitFileMakesARepositoryToo) {
    file(".gitignore", "*.log\n");
    file("a.log");
    file("keep.txt");
    file(".git", "gitdir: /nowhere/.git/worktrees/x\n");
    EXPECT_EQ(walk(root(), no_git_folder()).names, (Names{".gitignore", "keep.txt"}));
}

// No repository is made here. "secret*" has no slash, so it matches at any depth and reaches
// "sub/secret.txt" from the root's file.
TEST_F(DirWalk, DotIgnoreAppliesEverywhere) {
    file(".ignore", "secret*\n");
    file("sub/secret.txt");
    file("sub/open.txt");
    EXPECT_EQ(walk(root()).names, (Names{".ignore", "sub/", "sub/open.txt"}));
    Options o;
    o.ignore_files = false;
    EXPECT_EQ(walk(root(), o).names, (Names{".ignore", "sub/", "sub/open.txt", "sub/secret.txt"}));
}

// For "sub/keep.log" the file in "sub" has the last word and re-includes it. "sub/other.log" finds
// no rule there and falls back to the root's "*.log", as "top.log" does.
TEST_F(DirWalk, DeeperFilesGoFirstAndDotIgnoreBeatsGitignore) {
    make_repo();
    file(".gitignore", "*.log\n*.tmp\n");
    file("sub/.gitignore", "!keep.log\n");
    file("sub/keep.log");
    file("sub/other.log");
    file("top.log");
    // At one folder `.ignore` decides before `.gitignore`: here it re-includes one temporary file.
    file(".ignore", "!wanted.tmp\n");
    file("wanted.tmp");
    file("unwanted.tmp");
    EXPECT_EQ(walk(root(), no_git_folder()).names,
              (Names{".gitignore", ".ignore", "sub/", "sub/.gitignore", "sub/keep.log", "wanted.tmp"}));
}

// "build/" matches the folder, so the walk does not go in and neither re-including rule gets a
// chance: not "!build/keep" at the root, nor "!keep" in the folder's own file.
TEST_F(DirWalk, AnIgnoredFolderIsNotEnteredEvenWhenSomethingInsideIsReincluded) {
    make_repo();
    file(".gitignore", "build/\n!build/keep\n");
    file("build/keep");
    file("build/.gitignore", "!keep\n");
    file("out", "a file named like a folder pattern");
    file(".gitignore2", "");
    EXPECT_EQ(walk(root(), no_git_folder()).names, (Names{".gitignore", ".gitignore2", "out"}));
}

TEST_F(DirWalk, InfoExcludeAndTheGlobalFileApplyInsideARepositoryWithTheirOrder) {
    write_file(home.root() / "gitconfig", "[core]\n\texcludesFile = ~/global-ignore\n");
    // The config's "~/" resolves to `home.home()`, while the config file itself lies in
    // `home.root()`. Each pattern here is one that a later layer leaves alone or overrules:
    // "*.glob" stays ignored, "*.both" is undone by info/exclude, "*.all" by the `.gitignore`.
    write_file(home.home() / "global-ignore", "*.glob\n*.both\n*.all\n");
    file("x.glob");
    file("x.excl");
    file("x.both");
    file("x.all");
    file("plain");
    // Outside a repository neither file applies.
    EXPECT_EQ(walk(root()).names, (Names{"x.glob", "x.excl", "x.both", "x.all", "plain"}));

    make_repo();
    file(".git/info/exclude", "*.excl\n!*.both\n");
    file(".gitignore", "!*.all\n");
    // The global file ignores; info/exclude goes before it; the folder's own file before both.
    EXPECT_EQ(walk(root(), no_git_folder()).names, (Names{".gitignore", "x.both", "x.all", "plain"}));

    // With both sources off only the `.gitignore` is left, and its "!*.all" has nothing to undo,
    // so every file is listed.
    Options o = no_git_folder();
    o.git_global = false;
    o.git_exclude = false;
    EXPECT_EQ(walk(root(), o).names, (Names{".gitignore", "x.glob", "x.excl", "x.both", "x.all", "plain"}));
}

TEST_F(DirWalk, TheDefaultGlobalFileIsTheXdgOne) {
    // The config exists but names no excludesFile, which makes the walker fall back to
    // "git/ignore" in the configuration home.
    write_file(home.root() / "gitconfig", "");
    write_file(home.config_home() / "git" / "ignore", "*.glob\n");
    make_repo();
    file("x.glob");
    file("y");
    EXPECT_EQ(walk(root(), no_git_folder()).names, (Names{"y"}));
}

// Uses real git, because a linked worktree's `.git` is a file leading to a folder inside the main
// repository, and the walker must go on from there to the common folder.
TEST_F(DirWalk, ALinkedWorktreeUsesItsCommonDirsInfoExclude) {
    const std::map<std::string, std::string> env = {{"GIT_CONFIG_GLOBAL", (home.root() / "gitconfig").string()},
                                                    {"GIT_CONFIG_NOSYSTEM", "1"}};
    const fs::path main_repo = dir.path() / "main";
    auto git = [&](std::vector<std::string> args) {
        // The private configuration holds no user, and a commit needs one, so the identity is
        // given on the command line.
        args.insert(args.begin(), {"git", "-C", main_repo.string(), "-c", "user.name=t", "-c", "user.email=t@t"});
        auto out = process::run({.argv = args, .env_set = env}, std::chrono::seconds(60));
        return out.ok() && out->status.success();
    };
    fs::create_directories(main_repo);
    ASSERT_TRUE(git({"init", "-q", "-b", "main"}));
    // The new branch of the worktree needs a commit to start from.
    ASSERT_TRUE(git({"commit", "-q", "--allow-empty", "-m", "first"}));
    // This creates `root()`. It must come before the `file` calls, since git refuses to add a
    // worktree in a folder that already has contents.
    ASSERT_TRUE(git({"worktree", "add", "-q", "-b", "side", root().string()}));
    write_file(main_repo / ".git" / "info" / "exclude", "*.excl\n");
    file("a.excl");
    file("b.txt");
    EXPECT_EQ(walk(root(), no_git_folder()).names, (Names{"b.txt"}));
}

TEST_F(DirWalk, ParentFoldersIgnoreFilesApplyUpToTheRepositoryTop) {
    // above/.ignore and above/.gitignore lie over the repository; only the `.ignore` counts there.
    write_file(dir.path() / ".ignore", "*.ign\n");
    write_file(dir.path() / ".gitignore", "*.above\n");
    make_repo();
    // "sub/deep.log" is relative to the folder of this file, not to the walk's root "sub": it has
    // to match an entry that the walk calls just "deep.log".
    file(".gitignore", "sub/deep.log\n*.top\n");
    file("sub/deep.log");
    file("sub/x.top");
    file("sub/x.ign");
    file("sub/x.above");
    file("sub/plain");
    // No filter for `.git` is needed, as it lies above the walk's root. "x.above" stays because
    // its rule sits outside the repository's top.
    EXPECT_EQ(walk(root() / "sub").names, (Names{"x.above", "plain"}));
    Options o;
    o.parents = false;
    EXPECT_EQ(walk(root() / "sub", o).names, (Names{"deep.log", "x.top", "x.ign", "x.above", "plain"}));
}

// Each rule must stop at the border: "*.outer" hides "b.outer" but not "nested/a.outer", and
// "*.inner" hides "nested/a.inner" but not "b.inner".
TEST_F(DirWalk, ANestedRepositoryIsGovernedByItsOwnGitignore) {
    make_repo();
    file(".gitignore", "*.outer\n");
    file("nested/.git/HEAD", "ref: refs/heads/main\n");
    file("nested/.gitignore", "*.inner\n");
    file("nested/a.outer");
    file("nested/a.inner");
    file("b.outer");
    file("b.inner");
    Options o = no_git_folder();
    EXPECT_EQ(walk(root(), o).names,
              (Names{".gitignore", "b.inner", "nested/", "nested/.gitignore", "nested/a.outer"}));
}

TEST_F(DirWalk, FoldersOnlyPatternsAndAnchors) {
    make_repo();
    // A slash at the end limits the pattern to folders but does not anchor it, so "sub/out/" is
    // pruned too. A slash at the start does anchor: "sub/top-only" stays.
    file(".gitignore", "out/\n/top-only\n");
    file("out");  // a file: "out/" does not match it
    file("sub/out/x");
    file("top-only");
    file("sub/top-only");
    EXPECT_EQ(walk(root(), no_git_folder()).names, (Names{".gitignore", "out", "sub/", "sub/top-only"}));
}

// A walk runs under the checkpoint index lock: an ignore file that is a pipe, a link (even to an
// endless device) or larger than git's 100 MiB limit is never read; the last with a warning.
TEST_F(DirWalk, IgnoreFilesThatArePipesLinksOrHugeAreNotRead) {
    make_repo();
    file("secret.txt");
    file("kept.txt");
    // "secret.txt" is the probe: every ignore file below that can hold a rule names it, so its
    // presence shows that the rule was not read.
    const Names all{".ignore", "kept.txt", "secret.txt"};
    {
        // The block ends the writer's life before the pipe is removed. A pipe is neither folder
        // nor link, so its name carries no suffix in `all`.
        testing_support::FifoWriter pipe(root() / ".ignore", "secret.txt\n");
        ASSERT_TRUE(pipe.made());
        EXPECT_EQ(walk(root(), no_git_folder()).names, all);
    }
    fs::remove(root() / ".ignore");
    write_file(dir.path() / "outside-rules", "secret.txt\n");
    fs::create_symlink(dir.path() / "outside-rules", root() / ".ignore");
    EXPECT_EQ(walk(root(), no_git_folder()).names, (Names{".ignore@", "kept.txt", "secret.txt"}));

    fs::remove(root() / ".ignore");
    fs::create_symlink("/dev/zero", root() / ".gitignore");
    // The walk runs under a memory cap because reading the device to its end would never finish.
    // The function hands back the names as text when they differ, so a failure shows them.
    const std::string endless = testing_support::run_with_memory_cap([&]() -> std::string {
        const Names names = walk(root(), no_git_folder()).names;
        return names == Names{".gitignore@", "kept.txt", "secret.txt"} ? "" : ::testing::PrintToString(names);
    });
    EXPECT_EQ(endless, "");
    // The link has to go, since the next check expects `all`, which has no `.gitignore`.
    fs::remove(root() / ".gitignore");

    // One byte over the limit, with a rule on its first line.
    file(".ignore", "secret.txt\n");
    // Growing the file keeps its first line and fills the rest with zero bytes: 100 << 20 is
    // 104857600, so the size becomes 104857601.
    fs::resize_file(root() / ".ignore", (100u << 20) + 1);
    testing_support::LogCapture logs;
    EXPECT_EQ(walk(root(), no_git_folder()).names, all);
    EXPECT_TRUE(logs.contains("ignoring excessively large pattern file: " + (root() / ".ignore").string()))
        << ::testing::PrintToString(logs.messages());
}

// A folder's name can hold a line break: the warning about a huge ignore file inside it shows the
// path as a safe value, so the name cannot start a line of its own.
TEST_F(DirWalk, AHugeIgnoreFilesPathReachesTheLogAsASafeValue) {
    const std::string name = "denied\n" + testing_support::FORGED_LINE + std::string(100, 'x');
    // No repository is needed, as `.ignore` applies everywhere.
    file(name + "/.ignore", "secret.txt\n");
    fs::resize_file(root() / name / ".ignore", (100u << 20) + 1);
    testing_support::LogCapture logs;
    walk(root(), no_git_folder());
    const auto warned = testing_support::messages_starting(logs, "ignoring excessively large pattern file: ");
    ASSERT_EQ(warned.size(), 1u) << ::testing::PrintToString(logs.messages());
    // The whole path goes through `outside_value`, not just the folder's name. The check after it
    // tests the shown form on its own, without relying on that function's result.
    EXPECT_EQ(warned[0], "ignoring excessively large pattern file: " +
                             logging::outside_value((root() / name / ".ignore").string()));
    EXPECT_TRUE(testing_support::shows_forged_safely(warned[0]));
}

TEST_F(DirWalk, AGlobalExcludesFileThatIsAPipeIsNotWaitedOn) {
    const fs::path pipe_path = home.root() / "global-pipe";
    write_file(home.root() / "gitconfig", "[core]\n\texcludesFile = " + pipe_path.string() + "\n");
    // The global file counts only inside a repository, so without this line the pipe would not be
    // considered and the test would prove nothing.
    make_repo();
    file("secret.txt");
    testing_support::FifoWriter pipe(pipe_path, "secret.txt\n");
    ASSERT_TRUE(pipe.made());
    EXPECT_EQ(walk(root(), no_git_folder()).names, (Names{"secret.txt"}));
}

TEST_F(DirWalk, AnEntryFilterPrunesFoldersAndFilesButNeverTheRoot) {
    file("skip/inner");
    file("keep/inner");
    file("drop.txt");
    Options o;
    int root_asked = 0;
    // "skip/inner" would pass this filter by its own name; it is absent because refusing a folder
    // also leaves out its contents. The counter shows that the root is not even offered to the
    // filter.
    o.filter_entry = [&](const Entry& e) {
        if (e.depth == 0) ++root_asked;
        return e.name != "skip" && e.name != "drop.txt";
    };
    const Walked w = walk(root(), o);
    EXPECT_EQ(w.names, (Names{"keep/", "keep/inner"}));
    EXPECT_EQ(root_asked, 0);
    EXPECT_EQ(w.in_order.at(0).depth, 0u);
}

TEST_F(DirWalk, StoppingEndsTheWalkAtOnce) {
    // With the root this makes 41 entries, far more than the three that are visited.
    for (int i = 0; i < 20; ++i) file("d" + std::to_string(i) + "/f");
    int seen = 0;
    // The count must be exactly 3: one more call after the stop would make it 4. The error
    // callback is left out, so it is optional.
    dir_walk::walk(root(), {}, [&](const Entry&) { return ++seen == 3 ? Control::stop : Control::go_on; });
    EXPECT_EQ(seen, 3);
}

// Runs the walk of the folder named by TOLVANE_WALK_ROOT in this very test binary as "nobody"
// (CI runs as root, for whom mode 000 refuses nothing) and prints its names and errors.
constexpr const char* CHILD_ROOT = "TOLVANE_WALK_ROOT";

TEST(DirWalkUnreadable, AFolderThatCannotBeOpenedIsReportedAndPassedOver) {
    // The child's branch: it only prints what it found and returns, and the parent makes the
    // checks on that output. The variable also keeps the child from starting a child of its own.
    if (const char* child_root = std::getenv(CHILD_ROOT)) {
        const Walked w = walk(child_root);
        for (const auto& n : w.names) std::cout << "NAME[" << n << "]" << std::endl;
        for (const auto& e : w.errors) std::cout << "ERROR[" << e << "]" << std::endl;
        return;
    }
    TempDir dir;
    const fs::path root = dir.path() / "tree";
    write_file(root / "a" / "x", "x");
    write_file(root / "locked" / "hidden-inside", "x");
    write_file(root / "z" / "y", "x");
    // The rule would hide "z/y", so seeing that file later proves the unreadable ignore file had
    // no effect.
    write_file(root / "z" / ".ignore", "y\n");
    ::chmod(dir.path().c_str(), 0755);
    ::chmod((root / "locked").c_str(), 0);
    ::chmod((root / "z" / ".ignore").c_str(), 0);

    std::string out;
    if (::geteuid() == 0) {
        // The filter selects this same test, which then takes the branch at its top.
        auto run = testing_support::rerun_as_nobody("DirWalkUnreadable.*", {{CHILD_ROOT, root.string()}});
        ASSERT_TRUE(run.ok()) << run.error();
        ASSERT_TRUE(run->status.success()) << run->out << run->err;
        out = run->out;
    } else {
        const Walked w = walk(root);
        // The same format as the child prints, so the checks below serve both ways. The brackets
        // mark where a name ends and keep a search from matching part of a longer one.
        for (const auto& n : w.names) out += "NAME[" + n + "]\n";
        for (const auto& e : w.errors) out += "ERROR[" + e + "]\n";
    }
    ::chmod((root / "locked").c_str(), 0755);
    // An ignore file that cannot be read is reported and its folder walked without it.
    EXPECT_NE(out.find("ERROR[" + (root / "z" / ".ignore").string() + ": Permission denied]"), std::string::npos)
        << out;
    // The folder itself is still listed, because its entry is read from the parent; only its
    // contents are out of reach.
    EXPECT_NE(out.find("NAME[locked/]"), std::string::npos) << out;
    EXPECT_EQ(out.find("hidden-inside"), std::string::npos) << out;
    // One file sorts before the locked folder and one after it, so the walk must have gone on past
    // the error whichever way the entries came.
    EXPECT_NE(out.find("NAME[a/x]"), std::string::npos) << out;
    EXPECT_NE(out.find("NAME[z/y]"), std::string::npos) << out;
    EXPECT_NE(out.find("ERROR[" + (root / "locked").string() + ": Permission denied]"), std::string::npos) << out;
}

// The walk agrees with git's own list of untracked, not ignored files on a tree that mixes every
// kind of rule.
TEST_F(DirWalk, AgreesWithGitLsFilesOnAMixedTree) {
    const std::map<std::string, std::string> env = {{"GIT_CONFIG_GLOBAL", (home.root() / "gitconfig").string()},
                                                    {"GIT_CONFIG_NOSYSTEM", "1"}};
    folder("");
    auto init = process::run({.argv = {"git", "init", "-q", root().string()}, .env_set = env});
    ASSERT_TRUE(init.ok() && init->status.success());
    write_file(home.root() / "gitconfig", "[core]\n\texcludesFile = " + (home.root() / "global").string() + "\n");
    write_file(home.root() / "global", "*.global\n");
    file(".git/info/exclude", "/excluded-dir/\n");
    file(".gitignore", "*.o\n!important.o\nlogs/**\n!logs/\n!logs/keep.txt\ndoc/**/*.pdf\n\\#hash\n");
    file("src/a.c");
    file("src/a.o");
    file("src/important.o");
    file("src/x.global");
    // The deeper "!*.o" overrules the root's "*.o" for all of "src", so "src/a.o" and "src/b.o"
    // are expected along with "src/important.o".
    file("src/.gitignore", "generated/\n!*.o\n");
    file("src/b.o");
    file("src/generated/g.c");
    file("logs/keep.txt");
    file("logs/drop.txt");
    file("doc/a.pdf");
    file("doc/x/y/b.pdf");
    file("doc/readme");
    file("#hash");
    file("excluded-dir/f");
    file("sp ace/f [1].txt");

    Options o = no_git_folder();
    std::set<std::string> walked;
    dir_walk::walk(root(), o, [&](const Entry& e) {
        // Git lists files and not folders, so folders are left out before the two sets are
        // compared.
        if (e.type == FileType::file) walked.insert(e.relative.string());
        return Control::go_on;
    });
    // "-z" ends each name with a zero byte and prints it unquoted, so unusual names compare equal
    // to the walker's. The call gets the same configuration as the walk.
    auto out = process::run({.argv = {"git", "-C", root().string(), "ls-files", "-o", "--exclude-standard", "-z"},
                             .env_set = env},
                            std::chrono::seconds(30));
    ASSERT_TRUE(out.ok() && out->status.success());
    std::set<std::string> listed;
    std::stringstream ss(out->out);
    for (std::string line; std::getline(ss, line, '\0');)
        if (!line.empty()) listed.insert(line);
    EXPECT_EQ(walked, listed);
    // Equal sets could still both be wrong, for instance both empty, so one re-included and one
    // globally ignored file are checked by name.
    EXPECT_TRUE(walked.count("src/b.o"));
    EXPECT_FALSE(walked.count("src/x.global"));
}

}  // namespace
