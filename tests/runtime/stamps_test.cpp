// Install stamps read from real files in a temporary machine folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "machine/machine.h"
#include "machine/stamp.h"
#include "runtime/git.h"
#include "runtime/runtime.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace stamps_test {

namespace fs = std::filesystem;
using testing_support::TempHome;
using testing_support::write_file;

// Gives each test a fresh temporary home, since the framework builds a new fixture object per
// test, so no stamp written by one test can be seen by another. machine() spells out the expected
// folder layout by hand, which lets the path tests compare the runtime's own answer with an
// independent one.
class Stamps : public ::testing::Test {
protected:
    fs::path machine() { return home.data_home() / "com.tolvane.desktop" / "machine"; }
    // Writes a stamp for the harness and answers the program path it names.
    fs::path install(const std::string& harness, const std::string& version, bool with_program = true) {
        // The program lies under the "runtime" folder and the stamp is that folder's sibling
        // "runtime.json". The placement matters, because managed() refuses a program that is not
        // inside the install folder.
        const fs::path program = machine() / "agents" / harness / "runtime" / "bin" / harness;
        if (with_program) write_file(program, "#!/bin/sh\n");
        // The JSON is joined as plain text with nothing escaped, so the version, harness and path
        // passed here must hold no quote or backslash, or the stamp would not parse.
        write_file(machine() / "agents" / harness / "runtime.json",
                   R"({"version":")" + version + R"(","program":")" + program.string() +
                       R"(","args":["--x"],"env":[["A","1"]]})");
        return program;
    }
    TempHome home;
};

TEST_F(Stamps, StampPathSitsBesideTheInstallFolder) {
    // Three layouts are told apart by id alone: "codex" has an agent folder of its own, "uv" falls
    // under tools, and "llama-server" sits in the folder of another agent, "mastra".
    EXPECT_EQ(runtime::stamp_path("codex").value(), machine() / "agents" / "codex" / "runtime.json");
    EXPECT_EQ(runtime::stamp_path("uv").value(), machine() / "tools" / "uv.json");
    EXPECT_EQ(runtime::stamp_path("llama-server").value(), machine() / "agents" / "mastra" / "llama-server.json");
    // An id becomes part of a path, so one holding a separator or dot-dot comes back as an error
    // and never as a path outside the machine folder.
    EXPECT_EQ(runtime::stamp_path("../x").error(), "not a folder name: ../x");
}

// Each bad text differs from a readable one in a single respect, so a failing row points at one
// rule. Only "args" may be left out; unknown keys are accepted, while repeated keys and wrong
// value types are refused.
TEST_F(Stamps, ParsingIsStrictAboutTheRequiredKeysOnly) {
    struct Case {
        const char* name;
        const char* text;
        bool readable;
    };
    const Case cases[] = {
        {"all four keys", R"({"version":"1","program":"/p","args":["a"],"env":[["K","V"]]})", true},
        {"no args", R"({"version":"1","program":"/p","env":[]})", true},
        {"an unknown key", R"({"version":"1","program":"/p","env":[],"extra":{"x":1}})", true},
        {"trailing white space", "{\"version\":\"1\",\"program\":\"/p\",\"env\":[]}\n  ", true},
        {"no env", R"({"version":"1","program":"/p","args":[]})", false},
        {"no version", R"({"program":"/p","env":[]})", false},
        {"no program", R"({"version":"1","env":[]})", false},
        {"a repeated key", R"({"version":"1","version":"2","program":"/p","env":[]})", false},
        {"a number for version", R"({"version":1,"program":"/p","env":[]})", false},
        {"an env pair of three", R"({"version":"1","program":"/p","env":[["A","B","C"]]})", false},
        {"args holding a number", R"({"version":"1","program":"/p","args":[1],"env":[]})", false},
        {"text after the object", R"({"version":"1","program":"/p","env":[]} x)", false},
        {"not an object", R"(["version"])", false},
    };
    for (const Case& c : cases) EXPECT_EQ(runtime::parse_stamp(c.text).has_value(), c.readable) << c.name;
    // The first two rows are used again by index here and below, so they must stay at the head of
    // the table: row 0 has all four keys filled and row 1 has no "args".
    auto full = runtime::parse_stamp(cases[0].text);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->version, "1");
    EXPECT_EQ(full->program, "/p");
    EXPECT_EQ(full->args, std::vector<std::string>{"a"});
    ASSERT_EQ(full->env.size(), 1u);
    EXPECT_EQ(full->env[0], std::make_pair(std::string("K"), std::string("V")));
    // A missing "args" reads as an empty list, so callers need not tell it from "args":[].
    EXPECT_TRUE(runtime::parse_stamp(cases[1].text)->args.empty());
}

// The two readers ask different things of the same stamp: managed() must have something to run, so
// it looks at the disk, while installed_version() answers from the stamp text alone.
TEST_F(Stamps, ManagedNeedsTheProgramWhileTheVersionDoesNot) {
    const fs::path program = install("codex", "0.42.0");
    auto recipe = runtime::managed("codex");
    ASSERT_TRUE(recipe);
    EXPECT_EQ(recipe->program, program);
    EXPECT_EQ(recipe->args, std::vector<std::string>{"--x"});
    EXPECT_EQ(runtime::installed_version("codex"), std::optional<std::string>("0.42.0"));

    // Only the program goes; the stamp stays as written. From here on the two answers must differ.
    fs::remove(program);
    EXPECT_FALSE(runtime::managed("codex"));
    EXPECT_EQ(runtime::installed_version("codex"), std::optional<std::string>("0.42.0"));

    // A folder where the program should be is no program.
    fs::create_directories(program);
    EXPECT_FALSE(runtime::managed("codex"));
}

TEST_F(Stamps, MissingOrUnreadableStampsReadAsNotInstalled) {
    EXPECT_FALSE(runtime::managed("gemini"));
    EXPECT_FALSE(runtime::installed_version("gemini"));
    // The object is never closed, as in a file cut short. It must read as no stamp at all, even
    // though the version is already complete in the text.
    write_file(machine() / "agents" / "gemini" / "runtime.json", "{\"version\":\"1\"");
    EXPECT_FALSE(runtime::installed_version("gemini"));
    // A folder in the stamp's place cannot be read.
    fs::create_directories(machine() / "agents" / "claude-code" / "runtime.json");
    EXPECT_FALSE(runtime::installed_version("claude-code"));
    EXPECT_FALSE(runtime::managed("claude-code"));
}

TEST_F(Stamps, EveryToolIdGetsItsOwnStampEvenWithADot) {
    const fs::path tools = machine() / "tools";
    // The suffix has to be appended, not swapped in for an extension: replacing it would turn both
    // "a.1" and "a.2" into "a.json", and "python3.11" into "python3.json".
    EXPECT_EQ(runtime::stamp_path("a.1").value(), tools / "a.1.json");
    EXPECT_EQ(runtime::stamp_path("a.2").value(), tools / "a.2.json");
    EXPECT_EQ(runtime::stamp_path("python3.11").value(), tools / "python3.11.json");
    // The same rule on bare paths: ".tar" in "node.tar" is part of the name and is kept, giving
    // "node.tar.json".
    EXPECT_EQ(machine::stamp_beside("/x/runtime"), fs::path("/x/runtime.json"));
    EXPECT_EQ(machine::stamp_beside("/x/node.tar"), fs::path("/x/node.tar.json"));

    // Two versions of one tool installed side by side each run their own program.
    const fs::path one = tools / "a.1" / "bin" / "a";
    const fs::path two = tools / "a.2" / "bin" / "a";
    write_file(one, "#!/bin/sh\n");
    write_file(two, "#!/bin/sh\n");
    // The braces fill a stamp in the order version, program, args, env.
    ASSERT_TRUE(runtime::write_stamp(runtime::stamp_path("a.1").value(), {"1", one.string(), {}, {}}));
    ASSERT_TRUE(runtime::write_stamp(runtime::stamp_path("a.2").value(), {"2", two.string(), {}, {}}));
    // Checked after both writes on purpose: had the two ids shared a file, the second stamp would
    // have replaced the first and "a.1" would now name the program of "a.2".
    EXPECT_EQ(runtime::managed("a.1")->program, one);
    EXPECT_EQ(runtime::managed("a.2")->program, two);
    EXPECT_EQ(runtime::installed_version("a.1"), std::optional<std::string>("1"));
}

TEST_F(Stamps, AWrittenStampIsPrettyWithoutAFinalLineFeedAndReadsBack) {
    const fs::path stamp = runtime::stamp_path("tool").value();
    const runtime::Stamp written{"1.2.3", "/opt/tool/bin/tool", {"--flag", "x y"}, {{"A", "1"}, {"B", "/b"}}};
    ASSERT_TRUE(runtime::write_stamp(stamp, written));
    // Compared byte for byte: two-space indent, keys in the order version, program, args, env, and
    // no line feed after the closing brace.
    EXPECT_EQ(testing_support::read_file(stamp),
              "{\n"
              "  \"version\": \"1.2.3\",\n"
              "  \"program\": \"/opt/tool/bin/tool\",\n"
              "  \"args\": [\n"
              "    \"--flag\",\n"
              "    \"x y\"\n"
              "  ],\n"
              "  \"env\": [\n"
              "    [\n"
              "      \"A\",\n"
              "      \"1\"\n"
              "    ],\n"
              "    [\n"
              "      \"B\",\n"
              "      \"/b\"\n"
              "    ]\n"
              "  ]\n"
              "}");
    // Empty lists stay on one line as [], in contrast to the filled ones above, which put each
    // element on its own line.
    EXPECT_EQ(runtime::stamp_text({"1", "/p", {}, {}}),
              "{\n  \"version\": \"1\",\n  \"program\": \"/p\",\n  \"args\": [],\n  \"env\": []\n}");
    auto read = runtime::parse_stamp(testing_support::read_file(stamp));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->version, written.version);
    EXPECT_EQ(read->program, written.program);
    EXPECT_EQ(read->args, written.args);
    EXPECT_EQ(read->env, written.env);
    // Replaced whole through a sibling: nothing but the stamp is left in the folder.
    std::size_t entries = 0;
    // The comparison adds 1 for each entry that is not the stamp, so 0 means no temporary file
    // stayed behind.
    for (const auto& entry : fs::directory_iterator(stamp.parent_path())) entries += entry.path() != stamp;
    EXPECT_EQ(entries, 0u);
}

TEST_F(Stamps, AStampThatCannotBeWrittenNamesTheStep) {
    const fs::path stamp = runtime::stamp_path("blocked").value();
    // A folder with something in it stands at the stamp's own path. A file cannot be renamed over
    // a folder, so the write gets as far as its last step and fails there.
    fs::create_directories(stamp / "inside");
    auto written = runtime::write_stamp(stamp, {"1", "/p", {}, {}});
    ASSERT_FALSE(written);
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // message is the system's own reason and is left open.
    EXPECT_EQ(written.error().rfind("write stamp: rename: ", 0), 0u) << written.error();
}

TEST_F(Stamps, ManagedRunsOnlyAProgramInsideTheInstallFolder) {
    const fs::path folder = machine() / "tools" / "git";
    const fs::path inside = folder / "bin" / "git";
    write_file(inside, "#!/bin/sh\n");
    const fs::path outside = home.root() / "elsewhere" / "git";
    write_file(outside, "#!/bin/sh\n");
    fs::create_directories(folder / "links");
    // "out" and "in" both lie inside the install folder and differ only in where they lead, so the
    // verdict has to come from the resolved path.
    fs::create_symlink(outside, folder / "links" / "out");
    fs::create_symlink(inside, folder / "links" / "in");
    // "up" leads to the tools folder, so links/up/git-sibling/bin/git begins with the install
    // folder as text but resolves to a neighbour.
    fs::create_symlink(folder.parent_path(), folder / "links" / "up");
    // The neighbour's name begins with "git" as well: its resolved path starts with the same
    // characters as the install folder, so comparing strings instead of whole path parts would let
    // it through. The file really exists, so a refusal is due to its place.
    write_file(machine() / "tools" / "git-sibling" / "bin" / "git", "#!/bin/sh\n");
    struct Case {
        const char* name;
        fs::path program;
        bool runs;
    };
    const Case cases[] = {
        {"inside", inside, true},
        {"a link inside to a file inside", folder / "links" / "in", true},
        {"a system program", "/bin/sh", false},
        {"a file beside the folder", outside, false},
        {"a link inside to a file outside", folder / "links" / "out", false},
        {"dot-dot out of the folder", folder / ".." / "git-sibling" / "bin" / "git", false},
        {"a link to the parent folder", folder / "links" / "up" / "git-sibling" / "bin" / "git", false},
        {"the folder itself", folder, false},
        {"a relative name", "bin/git", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round overwrites the one "git" stamp, so only the program path changes between
        // cases.
        ASSERT_TRUE(runtime::write_stamp(runtime::stamp_path("git").value(), {"2.45.0", c.program.string(), {}, {}}));
        EXPECT_EQ(runtime::managed("git").has_value(), c.runs);
        // The version is still reported for a refused program, since it comes from the stamp
        // alone.
        EXPECT_EQ(runtime::installed_version("git"), std::optional<std::string>("2.45.0"));
    }
}

TEST_F(Stamps, TheGitChoiceNeverTakesAManagedGitOutsideItsFolder) {
    // A script that says it is a recent git, outside the install folder of "git".
    const fs::path outside = home.root() / "elsewhere" / "git";
    write_file(outside, "#!/bin/sh\necho 'git version 2.45.0'\n");
    fs::permissions(outside, fs::perms::owner_all);
    ASSERT_TRUE(runtime::write_stamp(runtime::stamp_path("git").value(), {"2.45.0", outside.string(), {}, {}}));
    // The script would answer with a recent version if it were run, so the refusal rests on its
    // location. Nothing is chosen, and git_command() falls back to the bare name "git".
    EXPECT_EQ(runtime::cache_git({}), std::nullopt);
    EXPECT_EQ(runtime::git_command().argv, std::vector<std::string>{"git"});

    const fs::path inside = machine() / "tools" / "git" / "bin" / "git";
    write_file(inside, "#!/bin/sh\necho 'git version 2.45.0'\n");
    fs::permissions(inside, fs::perms::owner_all);
    // Same script text and same version as before; only the folder differs, and now the choice is
    // taken.
    ASSERT_TRUE(runtime::write_stamp(runtime::stamp_path("git").value(), {"2.45.0", inside.string(), {}, {}}));
    auto chosen = runtime::cache_git({});
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->program, inside);
    // git_command() takes no argument, so it sees the choice through state that cache_git() left
    // behind.
    EXPECT_EQ(runtime::git_command().argv, std::vector<std::string>{inside.string()});
    // That state belongs to the process and outlives the fixture. Left in place, it would hand
    // later tests a git path inside a temporary home that no longer exists.
    runtime::store_resolved_git(std::nullopt);
    runtime::GIT_RESOLUTION_RAN.store(false);
}

}  // namespace stamps_test
}  // namespace
