// git's ignore rules: a table of patterns against paths, checked against our matcher and against
// the real `git check-ignore`; the global excludes file from git's configuration; repositories.
#include "gitignore/gitignore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "process/process.h"
#include "support/command_call.h"
#include "support/fifo_writer.h"
#include "support/files.h"
#include "support/limited_child.h"
#include "support/temp_home.h"

namespace {
namespace gitignore_test {

namespace fs = std::filesystem;
using gitignore::Match;
using gitignore::Rules;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::TempHome;
using testing_support::write_file;

constexpr bool DIR = true;
constexpr bool FILE_ = false;

struct Case {
    std::string rules;
    std::string path;
    bool is_dir;
    Match expected;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        // A plain name matches at any depth, files and folders alike.
        {"foo", "foo", FILE_, Match::ignore},
        {"foo", "a/foo", FILE_, Match::ignore},
        {"foo", "foo", DIR, Match::ignore},
        {"foo", "foobar", FILE_, Match::none},
        // A trailing "/" matches folders only, still at any depth.
        {"foo/", "foo", FILE_, Match::none},
        {"foo/", "foo", DIR, Match::ignore},
        {"foo/", "a/foo", DIR, Match::ignore},
        // A leading or middle "/" anchors the pattern at the rule file's folder.
        {"/foo", "foo", FILE_, Match::ignore},
        {"/foo", "a/foo", FILE_, Match::none},
        {"a/foo", "a/foo", FILE_, Match::ignore},
        {"a/foo", "b/a/foo", FILE_, Match::none},
        {"/a/b/", "a/b", DIR, Match::ignore},
        {"/a/b/", "a/b", FILE_, Match::none},
        // "*" and "?" stop at "/".
        {"*.o", "x/y.o", FILE_, Match::ignore},
        {"*.o", "y.o.c", FILE_, Match::none},
        {"a/*.o", "a/c.o", FILE_, Match::ignore},
        {"a/*.o", "a/b/c.o", FILE_, Match::none},
        {"a/*/c", "a/b/c", FILE_, Match::ignore},
        {"a/*/c", "a/b/x/c", FILE_, Match::none},
        {"a?c", "x/abc", FILE_, Match::ignore},
        {"a/?/c", "a/b/c", FILE_, Match::ignore},
        {"*", "anything", FILE_, Match::ignore},
        {"**", "x", FILE_, Match::ignore},
        {"/**", "x", DIR, Match::ignore},
        {"*.[oa]", "lib.a", FILE_, Match::ignore},
        {"[a-]x", "-x", FILE_, Match::ignore},
        {"doc/*.txt", "doc/a.txt", FILE_, Match::ignore},
        {"doc/*.txt", "doc/x/a.txt", FILE_, Match::none},
        // "**" forms.
        {"**/foo", "foo", FILE_, Match::ignore},
        {"**/foo", "a/b/foo", FILE_, Match::ignore},
        {"**/a/b", "x/a/b", FILE_, Match::ignore},
        {"a/**", "a/b", FILE_, Match::ignore},
        {"a/**", "a", DIR, Match::none},
        {"a/**/b", "a/b", FILE_, Match::ignore},
        {"a/**/b", "a/x/y/b", FILE_, Match::ignore},
        {"a/**/b", "a/x/y/bc", FILE_, Match::none},
        {"a/**/b/", "a/x/b", DIR, Match::ignore},
        {"a/**/b/", "a/x/b", FILE_, Match::none},
        {"a**b", "axyb", FILE_, Match::ignore},
        {"x/a**b", "x/ab", FILE_, Match::ignore},
        {"x/a**b", "x/a/b", FILE_, Match::none},
        // Many stars, where a star whose literal is not in the rest of the name ends the splits.
        {"ab*ef", "abcdef", FILE_, Match::ignore},
        {"ab*ef", "abcdefx", FILE_, Match::none},
        {"*a*a*a*a*b", "aaaaab", FILE_, Match::ignore},
        {"*a*a*a*a*b", "aaaaa", FILE_, Match::none},
        {"a*b*c*d*e*f", "axbxcxdxexf", FILE_, Match::ignore},
        {"a*b*c*d*e*f", "abcdfe", FILE_, Match::none},
        {"a*c/d", "abcbc/d", FILE_, Match::ignore},
        {"*b/c", "abc/c", FILE_, Match::none},
        {"z/**/c*d", "z/ab/c/q/cxd", FILE_, Match::ignore},
        {"**/*x*/y", "a/bxc/y", FILE_, Match::ignore},
        {"a*/**/b", "ax/q/b", FILE_, Match::ignore},
        // Classes.
        {"[abc].txt", "b.txt", FILE_, Match::ignore},
        {"[abc].txt", "d.txt", FILE_, Match::none},
        {"[!abc].txt", "b.txt", FILE_, Match::none},
        {"[!abc].txt", "d.txt", FILE_, Match::ignore},
        {"[^abc].txt", "d.txt", FILE_, Match::ignore},
        {"[a-c].txt", "c.txt", FILE_, Match::ignore},
        {"[a-c].txt", "d.txt", FILE_, Match::none},
        {"[]a].txt", "].txt", FILE_, Match::ignore},
        {"[[:digit:]]x", "5x", FILE_, Match::ignore},
        {"[[:digit:]]x", "ax", FILE_, Match::none},
        {"x/[a-z]/y", "x/q/y", FILE_, Match::ignore},
        // Comments, escapes and spaces.
        {"#foo", "#foo", FILE_, Match::none},
        {"\\#foo", "#foo", FILE_, Match::ignore},
        {"\\!foo", "!foo", FILE_, Match::ignore},
        {"a\\*b", "a*b", FILE_, Match::ignore},
        {"a\\*b", "axb", FILE_, Match::none},
        {"foo  ", "foo", FILE_, Match::ignore},
        {"foo\\ ", "foo ", FILE_, Match::ignore},
        {"foo\\ ", "foo", FILE_, Match::none},
        {"foo\\", "foo\\", FILE_, Match::none},
        {"\n\n   \nfoo\n", "foo", FILE_, Match::ignore},
        {"foo\r\nbar\r\n", "foo", FILE_, Match::ignore},
        {"\xEF\xBB\xBF" "foo", "foo", FILE_, Match::ignore},
        // Negation: the last matching line decides.
        {"*.log\n!keep.log", "keep.log", FILE_, Match::whitelist},
        {"*.log\n!keep.log", "a.log", FILE_, Match::ignore},
        {"!keep.log\n*.log", "keep.log", FILE_, Match::ignore},
        {"build/\n!build/", "build", DIR, Match::whitelist},
        // Names are bytes.
        {"caf\xE9*", "caf\xE9-x", FILE_, Match::ignore},
        // A line that is no valid pattern matches nothing and leaves the other lines working.
        {"[abc\nfoo", "foo", FILE_, Match::ignore},
        {"[abc", "[abc", FILE_, Match::none},
        {"[[:nope:]]x\n!\n/\nfoo", "foo", FILE_, Match::ignore},
        {"[[:nope:]]x", "ax", FILE_, Match::none},
    };
    return table;
}

std::string text_of(Match m) {
    return m == Match::none ? "none" : m == Match::ignore ? "ignore" : "whitelist";
}

TEST(GitignoreRules, TheTableMatchesAsExpected) {
    for (const Case& c : cases()) {
        const Rules rules = Rules::parse("/base", c.rules);
        EXPECT_EQ(text_of(rules.matched_relative(c.path, c.is_dir)), text_of(c.expected))
            << "rules [" << c.rules << "] path " << c.path << (c.is_dir ? "/" : "");
        EXPECT_EQ(text_of(rules.matched(fs::path("/base") / c.path, c.is_dir)), text_of(c.expected))
            << "absolute: rules [" << c.rules << "] path " << c.path;
    }
}

// What the `git` program decides for the path in a repository whose top `.gitignore` holds the
// rules: "none", "ignore" or "whitelist".
std::string git_answer(const Case& c) {
    TempDir repo;
    const std::map<std::string, std::string> env = {{"GIT_CONFIG_GLOBAL", "/dev/null"},
                                                    {"GIT_CONFIG_NOSYSTEM", "1"},
                                                    {"XDG_CONFIG_HOME", repo.path().string()}};
    auto init = process::run({.argv = {"git", "init", "-q", repo.path().string()}, .env_set = env});
    if (!init.ok() || !init->status.success()) return "git init failed";
    write_file(repo.path() / ".gitignore", c.rules);
    const fs::path target = repo.path() / c.path;
    if (c.is_dir)
        fs::create_directories(target);
    else
        write_file(target, "x");
    auto out = process::run({.argv = {"git", "-C", repo.path().string(), "check-ignore", "-v", "-n", "--no-index",
                                      "--", c.path},
                             .env_set = env},
                            std::chrono::seconds(30));
    if (!out.ok()) return "git check-ignore failed: " + out.error();
    // "source:line:pattern<TAB>path", or "::<TAB>path" when nothing matched.
    const std::string& line = out->out;
    if (line.rfind("::\t", 0) == 0) return "none";
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) return "unexpected: " + line + out->err;
    return line[second + 1] == '!' ? "whitelist" : "ignore";
}

TEST(GitignoreRules, TheTableAgreesWithGit) {
    for (const Case& c : cases()) {
        if (c.path.find('\r') != std::string::npos) continue;
        const Rules rules = Rules::parse("/base", c.rules);
        EXPECT_EQ(text_of(rules.matched_relative(c.path, c.is_dir)), git_answer(c))
            << "rules [" << c.rules << "] path " << c.path << (c.is_dir ? "/" : "");
    }
}

// The watcher's question: the path's own match, else its closest parent folder's. `git_drops` is
// what `git check-ignore` decides about the same path (a file, or a folder when `is_dir`): false
// where this answer deliberately differs from git, which never looks inside an excluded folder.
struct NearestCase {
    std::string what;
    std::string rules;
    std::string path;
    bool is_dir;
    Match expected;
    bool git_drops;
};

const std::vector<NearestCase>& nearest_cases() {
    static const std::vector<NearestCase> table = {
        {"a path matching nothing", "*.log\nbuild/", "src/main.cpp", FILE_, Match::none, false},
        {"a file under an ignored folder", "build/", "build/x/y.txt", FILE_, Match::ignore, true},
        {"a folder under an ignored folder", "build/", "build/x", DIR, Match::ignore, true},
        {"deep below an unanchored folder rule", "node_modules/", "a/node_modules/p/q.js", FILE_, Match::ignore,
         true},
        {"a sibling of a re-included file stays ignored", "build/\n!build/keep.txt", "build/other.txt", FILE_,
         Match::ignore, true},
        // Unlike git: "!" re-includes a path under an ignored folder.
        {"a re-included file under an ignored folder (git: ignored)", "build/\n!build/keep.txt",
         "build/keep.txt", FILE_, Match::whitelist, true},
        {"an unanchored re-include deep under an ignored folder (git: ignored)", "build/\n!*.txt",
         "build/x/notes.txt", FILE_, Match::whitelist, true},
        {"the closest parent decides, not the farthest (git: ignored)", "a/\n!a/b/", "a/b/c.txt", FILE_,
         Match::whitelist, true},
        {"the closest parent decides when it ignores", "!a/\na/b/", "a/b/c.txt", FILE_, Match::ignore, true},
        // A pattern for a file name that matches its parent folder too.
        {"a name matching the path and its parent", "cache", "cache/cache", FILE_, Match::ignore, true},
        {"a re-include of the name, which the parent folder matches last too", "cache/\n!cache", "cache/cache",
         FILE_, Match::whitelist, false},
        {"the path's own re-include goes before its parent's ignore (git: ignored)", "tmp*\n!tmp.keep",
         "tmp/tmp.keep", FILE_, Match::whitelist, true},
        {"the path's own ignore goes before its parent's re-include", "*.o\n!objs/", "objs/a.o", FILE_,
         Match::ignore, true},
        // Folders only: the path asked as what it is, its parents always as folders.
        {"a folder rule, a file of that name", "out/", "src/out", FILE_, Match::none, false},
        {"a folder rule, a folder of that name", "out/", "src/out", DIR, Match::ignore, true},
        {"a removed ignored folder, asked as a file", "build/", "build", FILE_, Match::none, false},
        {"a folder rule reaching a file through its parent", "out/", "src/out/a.o", FILE_, Match::ignore, true},
        // Anchored and unanchored.
        {"an anchored name at the top", "/build", "build/x.txt", FILE_, Match::ignore, true},
        {"an anchored name deeper down", "/build", "src/build/x.txt", FILE_, Match::none, false},
        {"an unanchored name deeper down", "build", "src/build/x.txt", FILE_, Match::ignore, true},
        {"a middle-slash pattern at the top", "src/gen", "src/gen/a.c", FILE_, Match::ignore, true},
        {"a middle-slash pattern deeper down", "src/gen", "lib/src/gen/a.c", FILE_, Match::none, false},
        // Case counts.
        {"a folder rule in another case", "Build/", "build/x.txt", FILE_, Match::none, false},
        {"a path in another case", "build/", "Build/x.txt", FILE_, Match::none, false},
        {"a suffix in another case", "*.LOG", "a.log", FILE_, Match::none, false},
    };
    return table;
}

TEST(GitignoreRules, TheNearestMatchFollowsTheTable) {
    for (const NearestCase& c : nearest_cases()) {
        SCOPED_TRACE(c.what + ": rules [" + c.rules + "] path " + c.path + (c.is_dir ? "/" : ""));
        const Rules rules = Rules::parse("/base", c.rules);
        EXPECT_EQ(text_of(rules.nearest_match(c.path, c.is_dir)), text_of(c.expected));
    }
}

// Where the nearest match keeps or drops a path as git does, and where (and only where) it
// deliberately does not: a "!" under an ignored folder.
TEST(GitignoreRules, TheNearestMatchDiffersFromGitOnlyWhereARuleReIncludes) {
    for (const NearestCase& c : nearest_cases()) {
        SCOPED_TRACE(c.what + ": rules [" + c.rules + "] path " + c.path + (c.is_dir ? "/" : ""));
        const std::string git = git_answer(Case{c.rules, c.path, c.is_dir, c.expected});
        ASSERT_TRUE(git == "none" || git == "ignore" || git == "whitelist") << git;
        EXPECT_EQ(git == "ignore", c.git_drops);
        const bool drops = Rules::parse("/base", c.rules).nearest_match(c.path, c.is_dir) == Match::ignore;
        if (drops != (git == "ignore")) {
            EXPECT_EQ(text_of(c.expected), "whitelist") << "differs from git without a \"!\" re-include";
        }
    }
}

TEST(GitignoreRules, TheNearestMatchOfNoPathIsNone) {
    const Rules rules = Rules::parse("/base", "*\n");
    EXPECT_EQ(rules.nearest_match("", FILE_), Match::none);
    EXPECT_EQ(rules.nearest_match("x/", DIR), Match::ignore);
    EXPECT_EQ(Rules::parse("/base", "").nearest_match("a/b", FILE_), Match::none);
}

// Found by the fuzz target: each "*" before a literal tried every place to start, so a pattern of
// many of them against a long name that never holds the last literal took exponential time (a
// hang of the walk). The answers where the literal does come stay git's.
TEST(GitignoreRules, ManyStarsBeforeALiteralThatNeverComesAnswerAtOnce) {
    const Rules rules = Rules::parse("/base", "*a*a*a*a*a*a*a*a*a*a*a*a*b\n");
    const std::string run(80, 'a');
    EXPECT_EQ(rules.matched_relative(run + "c", FILE_), Match::none);
    EXPECT_EQ(rules.matched_relative("x/" + run, DIR), Match::none);
    EXPECT_EQ(rules.nearest_match(run + "/" + run, FILE_), Match::none);
    EXPECT_EQ(rules.matched_relative(run + "b", FILE_), Match::ignore);
    EXPECT_EQ(rules.matched_relative("x/" + run + "cb", FILE_), Match::ignore);
    const Rules folders = Rules::parse("/base", "a*/**/*a*a*a*b/\n");
    EXPECT_EQ(folders.matched_relative("ab/" + run + "/" + run + "c", DIR), Match::none);
    EXPECT_EQ(folders.matched_relative("ab/x/aaab", DIR), Match::ignore);
    // The same within one folder name, which a "*" cannot leave: the literal missing before the
    // "/" ends every split of that name, while a "**" before it still tries the next folders.
    const Rules anchored = Rules::parse("/base", "*a*a*a*a*a*a*a*a*a*a*a/x\n**/*a*a*b/y\n");
    EXPECT_EQ(anchored.matched_relative(run + "/g/x", FILE_), Match::none);
    EXPECT_EQ(anchored.matched_relative(run + "c/" + run + "/y", FILE_), Match::none);
    EXPECT_EQ(anchored.matched_relative("aaaaaaaaaaaa/x", FILE_), Match::ignore);
    EXPECT_EQ(anchored.matched_relative(run + "/aab/y", FILE_), Match::ignore);
}

TEST(GitignoreRules, PathsOutsideTheBaseAreNotMatched) {
    const Rules rules = Rules::parse("/base/sub", "*\n");
    EXPECT_EQ(rules.matched("/base/sub/x", false), Match::ignore);
    EXPECT_EQ(rules.matched("/base/subx/x", false), Match::none);
    EXPECT_EQ(rules.matched("/base/x", false), Match::none);
    EXPECT_EQ(rules.matched("/base/sub", true), Match::none);
    EXPECT_EQ(rules.matched("x/y", false), Match::ignore);  // relative: taken as below the base
}

TEST(GitignoreRules, EmptyAndUnreadableFiles) {
    EXPECT_TRUE(Rules::parse("/b", "# only a comment\n\n   \n").empty());
    EXPECT_FALSE(Rules::parse("/b", "x").empty());
    TempDir dir;
    EXPECT_FALSE(Rules::from_file(dir.path(), dir.path() / "missing").has_value());
    write_file(dir.path() / ".gitignore", "*.tmp\n");
    auto rules = Rules::from_file(dir.path(), dir.path() / ".gitignore");
    ASSERT_TRUE(rules.has_value());
    EXPECT_EQ(rules->base(), dir.path());
    EXPECT_EQ(rules->matched(dir.path() / "a.tmp", false), Match::ignore);
}

class GlobalExcludes : public ::testing::Test {
protected:
    TempHome home;
    ScopedEnv no_global{"GIT_CONFIG_GLOBAL", std::nullopt};
};

TEST_F(GlobalExcludes, DefaultsToTheXdgIgnoreFile) {
    EXPECT_EQ(gitignore::global_excludes_file(), home.config_home() / "git" / "ignore");
    ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(gitignore::global_excludes_file(), home.home() / ".config" / "git" / "ignore");
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(gitignore::global_excludes_file(), std::nullopt);
}

TEST_F(GlobalExcludes, ReadsCoreExcludesFileWithGitsSyntax) {
    struct ConfigCase {
        std::string config;
        std::optional<fs::path> expected;
    };
    const fs::path h = home.home();
    const std::vector<ConfigCase> table = {
        {"[core]\n\texcludesFile = ~/ignores\n", h / "ignores"},
        {"[CORE]\n  EXCLUDESFILE=/abs/path ; comment\n", fs::path("/abs/path")},
        {"[core] excludesfile = \"/with space/x\" # c\n", fs::path("/with space/x")},
        {"[core]\n\texcludesFile = /a\n[core]\n\texcludesFile = /b\n", fs::path("/b")},
        {"[core \"sub\"]\n\texcludesFile = /not-this\n", home.config_home() / "git" / "ignore"},
        {"[user]\n\texcludesFile = /not-this\n", home.config_home() / "git" / "ignore"},
        {"[core]\n\texcludesFile = /split\\\n-line\n", fs::path("/split-line")},
        {"[core]\n\texcludesFile =\n", std::nullopt},
    };
    for (const auto& c : table) {
        write_file(h / ".gitconfig", c.config);
        EXPECT_EQ(gitignore::global_excludes_file(), c.expected) << c.config;
        // The same answer as git itself, when it names a file.
        if (c.expected && c.config.find("excludes") != std::string::npos &&
            c.config.find("sub") == std::string::npos && c.config.find("user") == std::string::npos) {
            auto out = process::run({.argv = {"git", "config", "--global", "--type=path", "--get",
                                              "core.excludesFile"}});
            ASSERT_TRUE(out.ok());
            EXPECT_EQ(out->out, c.expected->string() + "\n") << c.config;
        }
    }
}

TEST_F(GlobalExcludes, FollowsGitConfigGlobalAndIncludes) {
    TempDir dir;
    write_file(home.home() / ".gitconfig", "[core]\n\texcludesFile = /from-home\n");
    write_file(dir.path() / "included", "[core]\n\texcludesFile = ~/from-include\n");
    write_file(dir.path() / "config", "[include]\n\tpath = included\n");
    ScopedEnv global("GIT_CONFIG_GLOBAL", (dir.path() / "config").string());
    EXPECT_EQ(gitignore::global_excludes_file(), home.home() / "from-include");
}

TEST_F(GlobalExcludes, XdgConfigIsReadBeforeHomeGitconfig) {
    write_file(home.config_home() / "git" / "config", "[core]\n\texcludesFile = /from-xdg\n");
    EXPECT_EQ(gitignore::global_excludes_file(), fs::path("/from-xdg"));
    write_file(home.home() / ".gitconfig", "[core]\n\texcludesFile = /from-home\n");
    EXPECT_EQ(gitignore::global_excludes_file(), fs::path("/from-home"));
}

TEST(GitignoreRepository, FindsTheNearestGitEntryFolderOrFile) {
    TempDir dir;
    const fs::path top = dir.path() / "repo";
    fs::create_directories(top / ".git");
    fs::create_directories(top / "a" / "b");
    auto repo = gitignore::repository_of(top / "a" / "b");
    ASSERT_TRUE(repo.has_value());
    EXPECT_EQ(repo->work_tree, top);
    EXPECT_EQ(repo->git_dir, top / ".git");
    EXPECT_EQ(repo->common_dir, top / ".git");

    // A linked worktree: a `.git` file naming `<common>/worktrees/<name>`, which names its common dir.
    const fs::path linked = dir.path() / "linked";
    fs::create_directories(linked / "sub");
    fs::create_directories(top / ".git" / "worktrees" / "linked");
    write_file(linked / ".git", "gitdir: " + (top / ".git" / "worktrees" / "linked").string() + "\n");
    write_file(top / ".git" / "worktrees" / "linked" / "commondir", "../..\n");
    repo = gitignore::repository_of(linked / "sub");
    ASSERT_TRUE(repo.has_value());
    EXPECT_EQ(repo->work_tree, linked);
    EXPECT_EQ(repo->git_dir, top / ".git" / "worktrees" / "linked");
    EXPECT_EQ(repo->common_dir, top / ".git");

    // A relative "gitdir: " line is taken from the `.git` file's folder.
    const fs::path relative = dir.path() / "relative";
    fs::create_directories(relative);
    write_file(relative / ".git", "gitdir: ../repo/.git\n");
    repo = gitignore::repository_of(relative);
    ASSERT_TRUE(repo.has_value());
    EXPECT_EQ(repo->git_dir, top / ".git");

    EXPECT_FALSE(gitignore::repository_of(dir.path()).has_value() &&
                 gitignore::repository_of(dir.path())->work_tree == dir.path());
}

// A `.git` file is a pointer of one line: a huge one is read no further than that line, and one
// that is a pipe is not read at all (the folder still counts as a repository's top).
TEST(GitignoreRepository, AGitFileIsReadOnlyToItsFirstLineAndOnlyWhenItIsAFile) {
    TempDir dir;
    const fs::path top = dir.path() / "huge";
    fs::create_directories(top / "sub");
    write_file(top / ".git", "gitdir: real\n");
    fs::resize_file(top / ".git", 1'500'000'000);
    const std::string problem = testing_support::run_with_memory_cap([&]() -> std::string {
        auto repo = gitignore::repository_of(top / "sub");
        if (!repo) return "no repository";
        return repo->git_dir == top / "real" ? "" : "git dir " + repo->git_dir.string();
    });
    EXPECT_EQ(problem, "");

    const fs::path piped = dir.path() / "piped";
    fs::create_directories(piped);
    testing_support::FifoWriter pipe(piped / ".git", "gitdir: elsewhere\n");
    ASSERT_TRUE(pipe.made());
    auto repo = gitignore::repository_of(piped);
    ASSERT_TRUE(repo.has_value());
    EXPECT_EQ(repo->work_tree, piped);
    EXPECT_EQ(repo->git_dir, piped / ".git");
}

}  // namespace gitignore_test
}  // namespace
