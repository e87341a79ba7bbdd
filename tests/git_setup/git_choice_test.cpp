// Choosing the git program: the managed git's stamp, then the machine's candidates, each only when
// it is a regular file that says it is git 2.38 or newer; TOLVANE_GIT_MANAGED_ONLY. Candidates are
// small scripts that print a version line.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/git.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::write_file;

// A version needs the words "git version", a major, a dot and a minor; what follows the minor is
// ignored, be it ".5", ".windows.1" or a bracketed note. A missing minor gives no version at all,
// not a minor of 0. Parsing does not judge age: 2.37 is read like the others.
TEST(GitVersion, ReadsMajorAndMinorOfTheVersionLine) {
    struct Case {
        const char* text;
        std::optional<std::pair<int, int>> version;
    };
    const Case cases[] = {
        {"git version 2.39.5\n", std::make_pair(2, 39)},
        {"git version 2.38.0.windows.1", std::make_pair(2, 38)},
        {"git version 2.37.1 (Apple Git-137.1)\n", std::make_pair(2, 37)},
        {"git version 10.0", std::make_pair(10, 0)},
        {"git version 2", std::nullopt},
        {"git version 2.", std::nullopt},
        {"git version x.1", std::nullopt},
        {"version 2.39.5", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(runtime::parse_git_version(c.text), c.version) << c.text;
}

// The stored choice and the "has run" flag belong to the process, so they are cleared on both
// sides of a test. Otherwise a flag left true by one test would satisfy the check in `chosen` for
// the next.
class GitChoice : public ::testing::Test {
protected:
    GitChoice() { forget(); }
    ~GitChoice() override { forget(); }
    static void forget() {
        runtime::store_resolved_git(std::nullopt);
        runtime::GIT_RESOLUTION_RAN.store(false);
    }

    // An executable script that prints `line` when run with --version (and fails otherwise).
    fs::path fake_git(const std::string& name, const std::string& line) {
        // The name goes into the folder, so several fakes can live side by side while each program
        // file is still called git.
        const fs::path path = home.root() / "bin" / name / "git";
        write_file(path, "#!/bin/sh\n[ \"$1\" = --version ] || exit 3\necho '" + line + "'\n");
        // Without the execute bit a script could not run, and a candidate would be refused for
        // that and not for its version.
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    // A managed git: its stamp names a script that answers only with the stamp's argument and
    // environment in place, so the check is seen to run the whole recipe.
    fs::path managed_git(const std::string& version) {
        const fs::path program = home.data_home() / "com.tolvane.desktop" / "machine" / "tools" / "git" / "bin" / "git";
        write_file(program, "#!/bin/sh\n[ \"$1\" = --managed ] && [ \"$2\" = --version ] && [ \"$GIT_EXEC_PATH\" = /m ] "
                            "|| exit 3\necho 'git version " + version + "'\n");
        fs::permissions(program, fs::perms::owner_all);
        // The stamp lies beside the git folder, as tools/git.json next to tools/git/. Version and
        // path are pasted into the JSON unescaped, so they must hold no quotes or backslashes.
        write_file(home.data_home() / "com.tolvane.desktop" / "machine" / "tools" / "git.json",
                   R"({"version":")" + version + R"(","program":")" + program.string() +
                       R"(","args":["--managed"],"env":[["GIT_EXEC_PATH","/m"]]})");
        return program;
    }
    // Runs a choice and checks that the returned git and the stored one agree, also when both are
    // none.
    std::optional<fs::path> chosen(const std::vector<fs::path>& candidates) {
        auto git = runtime::cache_git(candidates);
        EXPECT_TRUE(runtime::GIT_RESOLUTION_RAN.load());
        auto stored = runtime::resolved_git();
        EXPECT_EQ(git.has_value(), stored.has_value());
        if (!git) return std::nullopt;
        EXPECT_EQ(git->program, stored->program);
        return git->program;
    }

    testing_support::TempHome home;
    // Given as nullopt and not as an empty string, because an empty value already turns
    // managed-only on and would hide the candidates.
    ScopedEnv not_managed_only{"TOLVANE_GIT_MANAGED_ONLY", std::nullopt};
};

TEST_F(GitChoice, TakesTheFirstCandidateThatIsARegularFileAndNewEnough) {
    const fs::path old_git = fake_git("old", "git version 2.37.1");
    const fs::path new_git = fake_git("new", "git version 2.39.5");
    const fs::path newer_git = fake_git("newer", "git version 2.44.0");
    const fs::path exactly = fake_git("exactly", "git version 2.38.0");
    // This script exits with success, so it is refused for its text and not for a failed run.
    const fs::path silent = fake_git("silent", "not git at all");
    const fs::path folder = home.root() / "folder" / "git";
    fs::create_directories(folder);
    const fs::path link = home.root() / "link-to-new";
    fs::create_symlink(new_git, link);
    const fs::path missing = home.root() / "missing" / "git";

    struct Case {
        const char* name;
        std::vector<fs::path> candidates;
        std::optional<fs::path> expected;
    };
    // In the first case each of the four refused paths fails for its own reason: no file, not a
    // regular file, 2.37 below 2.38, no version line. A link passes the regular-file check through
    // its target, yet the link's own path is what gets chosen.
    const Case cases[] = {
        {"skips missing, folder, old and unreadable", {missing, folder, old_git, silent, new_git}, new_git},
        {"the first of two good ones", {newer_git, new_git}, newer_git},
        {"2.38.0 is enough", {old_git, exactly}, exactly},
        {"a link to a good one, as the link", {link}, link},
        {"only old ones", {old_git, silent}, std::nullopt},
        {"no candidates", {}, std::nullopt},
    };
    // Nothing is cleared between cases, so each choice also has to replace the one before it.
    for (const Case& c : cases) EXPECT_EQ(chosen(c.candidates), c.expected) << c.name;
}

// The managed 2.43 wins over the machine's 2.45: its place decides, not the higher version.
TEST_F(GitChoice, TheManagedGitComesFirstWithItsRecipe) {
    const fs::path system_git = fake_git("system", "git version 2.45.0");
    const fs::path program = managed_git("2.43.0");
    auto git = runtime::cache_git({system_git});
    ASSERT_TRUE(git);
    EXPECT_EQ(git->program, program);
    EXPECT_EQ(git->args, std::vector<std::string>{"--managed"});
    // Takes no git as argument: it builds on the choice stored by `cache_git`, with the stamp's
    // arguments right after the program and its environment in `env_set`.
    auto command = runtime::git_command();
    EXPECT_EQ(command.argv, (std::vector<std::string>{program.string(), "--managed"}));
    EXPECT_EQ(command.env_set.at("GIT_EXEC_PATH"), "/m");
}

TEST_F(GitChoice, AnOldManagedGitGivesWayToTheMachinesGit) {
    const fs::path system_git = fake_git("system", "git version 2.45.0");
    // 2.30 is below 2.38, and a stamp gives no exemption from that minimum.
    managed_git("2.30.1");
    EXPECT_EQ(chosen({system_git}), system_git);
}

TEST_F(GitChoice, ManagedOnlyIgnoresTheMachinesGitEvenWhenEmpty) {
    const fs::path system_git = fake_git("system", "git version 2.45.0");
    ScopedEnv managed_only("TOLVANE_GIT_MANAGED_ONLY", std::string());
    EXPECT_EQ(chosen({system_git}), std::nullopt);
    // The stamp appears only after the first choice found nothing, so the second shows that it is
    // looked up again on each run.
    const fs::path program = managed_git("2.43.0");
    EXPECT_EQ(chosen({system_git}), program);
}

TEST_F(GitChoice, ANewChoiceReplacesTheStoredOneAndNoneClearsIt) {
    const fs::path good = fake_git("good", "git version 2.40.0");
    EXPECT_EQ(chosen({good}), good);
    EXPECT_EQ(chosen({}), std::nullopt);
    EXPECT_FALSE(runtime::resolved_git());
    // With nothing stored, the command falls back to the bare name and carries no path.
    EXPECT_EQ(runtime::git_command().argv, std::vector<std::string>{"git"});
}

TEST_F(GitChoice, TheMachinesOwnGitIsChosenByDefault) {
    std::error_code ec;
    // The error-code overload reports a path that cannot be examined as false instead of throwing,
    // so the test is skipped and does not fail.
    if (!fs::is_regular_file("/usr/bin/git", ec) && !fs::is_regular_file("/usr/local/bin/git", ec))
        GTEST_SKIP() << "no git on this machine";
    auto git = runtime::cache_git();
    ASSERT_TRUE(git) << "the machine's git is older than 2.38";
    EXPECT_TRUE(git->program == "/usr/local/bin/git" || git->program == "/usr/bin/git") << git->program;
}

}  // namespace
