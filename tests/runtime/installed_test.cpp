// Installed tools on real files in a temporary machine folder: launchers written and read back,
// whether a stamp runs from its install folder, stranded installs and removal.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "installs/registry.h"
#include "machine/machine.h"
#include "runtime/installed.h"
#include "runtime/launcher.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace installed_test {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::TempHome;
using testing_support::write_file;

// Writes small stamps, launchers and program files into temporary folders and checks what the
// runtime makes of them. The launcher tests turn paths into a shell script and back. The first
// fixture puts one stamp beside one install folder and asks whether the stamped program really
// runs from there. The second builds whole harness installs under a temporary home and drives the
// stranded check and removal over them, with and without a registry that can hold the tool. Both
// fixtures build their stamps with the helper here.
std::string stamp_naming(const fs::path& program, const std::string& version = "1.2.3") {
    // The path goes into the JSON unescaped, so it must hold no double quote or backslash. The
    // empty env matters: a stamp without that key is refused.
    return R"({"version":")" + version + R"(","program":")" + program.string() + R"(","args":[],"env":[]})";
}

TEST(Launcher, TheScriptReadsBackToThePathsItNames) {
    // With a node, the script has two quoted words, node first. Reading back drops the closing
    // "$@" because it is not an absolute path.
    const std::string with_node = runtime::launcher_script(fs::path("/m/tools/node"), "/m/agents/x/runtime/bin/x");
    EXPECT_EQ(with_node, "#!/bin/sh\nexec '/m/tools/node' '/m/agents/x/runtime/bin/x' \"$@\"\n");
    EXPECT_EQ(runtime::launcher_paths(with_node), (std::vector<fs::path>{"/m/tools/node", "/m/agents/x/runtime/bin/x"}));

    const std::string native = runtime::launcher_script(std::nullopt, "/m/bin/x");
    EXPECT_EQ(native, "#!/bin/sh\nexec '/m/bin/x' \"$@\"\n");
    EXPECT_EQ(runtime::launcher_paths(native), std::vector<fs::path>{"/m/bin/x"});

    // Inside single quotes the shell has no escape, so o'neil is written as o'\''neil: close the
    // quote, add an escaped quote, open again. The space needs nothing more than the quotes.
    const fs::path quoted = "/home/o'neil/bin/x y";
    const std::string with_quote = runtime::launcher_script(std::nullopt, quoted);
    EXPECT_NE(with_quote.find(R"('/home/o'\''neil/bin/x y')"), std::string::npos) << with_quote;
    EXPECT_EQ(runtime::launcher_paths(with_quote), std::vector<fs::path>{quoted});
}

TEST(Launcher, ReadingBackFollowsTheShellsWordsAndKeepsOnlyAbsolutePaths) {
    struct Case {
        const char* name;
        const char* text;
        std::vector<fs::path> paths;
    };
    // The double quotes case traces as four words: /a b, /c d, rel and $@. Only the first two
    // start with a slash, so only they are returned. The unclosed quote case shows that parsing
    // stops at the line's end, so /c on the next line is not picked up.
    const Case cases[] = {
        {"no exec line", "#!/bin/sh\nnode /a/b\n", {}},
        {"exec alone", "#!/bin/sh\nexec \n", {}},
        {"exec without its space", "#!/bin/sh\nexec\n", {}},
        {"repeated spaces", "exec   /a    /b  \n", {"/a", "/b"}},
        {"the first exec line counts", "exec /first\nexec /second\n", {"/first"}},
        {"an indented exec is no exec line", "  exec /a\n", {}},
        {"double quotes and escapes", "exec \"/a b\" /c\\ d rel \"$@\"", {"/a b", "/c d"}},
        {"an unclosed quote runs to the line's end", "exec '/a b\n/c\n", {"/a b"}},
        {"a backslash at the end adds nothing", "exec /a\\", {"/a"}},
    };
    for (const Case& c : cases) EXPECT_EQ(runtime::launcher_paths(c.text), c.paths) << c.name;
}

TEST(Launcher, ADevelopmentBuildNamesNoNode) {
    TempHome home;
    // The outer result is a success that holds an empty optional: having no node to name is an
    // answer here, not an error.
    EXPECT_EQ(runtime::launcher_node("0.0.0-dev").value(), std::nullopt);
    const auto node = runtime::launcher_node("1.4.0");
    ASSERT_TRUE(node) << node.error();
    EXPECT_EQ(node.value(), std::optional<fs::path>(machine::tools_dir().value() / "node"));
    EXPECT_EQ(runtime::launcher_node().value(), node.value());  // this build is no development build
}

// One install folder with its stamp beside it, and a Node program of the tools folder.
class StampRunsFrom : public ::testing::Test {
protected:
    // The path members declared further down are already initialised when this body runs. The node
    // file must exist, since a launcher naming a missing node is refused.
    StampRunsFrom() {
        write_file(node, "#!/bin/sh\n");
        fs::create_directories(folder / "bin");
    }
    void stamp_program(const fs::path& program) { write_file(stamp, stamp_naming(program)); }
    // An empty expected_node stands for a development build, which accepts whichever node a
    // launcher names.
    bool runs(const std::optional<fs::path>& expected_node) {
        return runtime::stamp_runs_from(stamp, folder, expected_node);
    }
    // A launcher stamped as the program, naming `named_node` (when given) and `script`.
    void launcher(const std::optional<fs::path>& named_node, const fs::path& script) {
        // The launcher itself lies inside the install folder, so the verdict turns on its text and
        // on the paths it names, not on where it is.
        write_file(folder / "tolvane-launch", runtime::launcher_script(named_node, script));
        stamp_program(folder / "tolvane-launch");
    }
    // Members initialise in declaration order: the paths below are built from dir, and script from
    // folder, so keep this order.
    TempDir dir;
    const fs::path folder = dir.path() / "agents" / "codex" / "runtime";
    const fs::path stamp = dir.path() / "agents" / "codex" / "runtime.json";
    const fs::path node = dir.path() / "tools" / "node";
    const fs::path script = folder / "bin" / "codex.js";
};

TEST_F(StampRunsFrom, APlainProgramMustBeAFileInsideTheFolder) {
    write_file(folder / "bin" / "codex", "x");
    write_file(dir.path() / "elsewhere" / "codex", "x");
    // The two links point in opposite directions, so a check of the path as written would get both
    // wrong. What counts is where the link leads.
    fs::create_symlink(dir.path() / "elsewhere" / "codex", folder / "bin" / "link-out");
    fs::create_symlink(folder / "bin" / "codex", dir.path() / "link-in");
    // The text of this path begins with the install folder's own path, ending in runtime, so a
    // plain string prefix test would accept it. The comparison has to go by whole path components.
    write_file(dir.path() / "agents" / "codex" / "runtime-old" / "codex", "x");
    struct Case {
        const char* name;
        fs::path program;
        bool runs;
    };
    const Case cases[] = {
        {"a file inside", folder / "bin" / "codex", true},
        {"a link from outside to a file inside", dir.path() / "link-in", true},
        {"a dotted path that stays inside", folder / "bin" / ".." / "bin" / "codex", true},
        {"a deleted program", folder / "bin" / "gone", false},
        {"a file outside", dir.path() / "elsewhere" / "codex", false},
        {"a link inside to a file outside", folder / "bin" / "link-out", false},
        {"a sibling folder sharing the name's start", dir.path() / "agents" / "codex" / "runtime-old" / "codex", false},
        {"the folder itself", folder, false},
        {"a folder inside", folder / "bin", false},
    };
    for (const Case& c : cases) {
        stamp_program(c.program);
        EXPECT_EQ(runs(node), c.runs) << c.name;
    }
}

TEST_F(StampRunsFrom, AnUnreadableStampOrFolderDoesNotRun) {
    write_file(folder / "bin" / "codex", "x");
    EXPECT_FALSE(runs(node)) << "no stamp";
    // The program named here exists inside the folder, so the missing env is the only reason left
    // to refuse.
    write_file(stamp, R"({"version":"1","program":")" + (folder / "bin" / "codex").string() + R"("})");
    EXPECT_FALSE(runs(node)) << "a stamp without env";
    stamp_program(folder / "bin" / "codex");
    EXPECT_FALSE(runtime::stamp_runs_from(stamp, dir.path() / "missing", node)) << "a missing folder";
    // The same stamp and program pass with the real folder, which shows that the refusal just
    // above came from the missing folder alone.
    EXPECT_TRUE(runs(node));
}

TEST_F(StampRunsFrom, ALauncherMustBeExactlyWhatAnInstallWritesToday) {
    write_file(script, "console.log(1)\n");
    write_file(dir.path() / "outside.js", "console.log(1)\n");
    write_file(dir.path() / "other-node", "#!/bin/sh\n");

    launcher(node, script);
    EXPECT_TRUE(runs(node)) << "the expected node and a script inside";
    EXPECT_TRUE(runs(std::nullopt)) << "a development build accepts any node";

    // With no node in the script there is nothing to compare, so an expected node does not rule
    // the launcher out.
    launcher(std::nullopt, script);
    EXPECT_TRUE(runs(node)) << "a native command names no node";

    launcher(dir.path() / "other-node", script);
    EXPECT_FALSE(runs(node)) << "another node";
    EXPECT_TRUE(runs(std::nullopt)) << "another node in a development build";

    // The launcher still names the expected path, so this shows that a matching name is not enough
    // and the file must exist.
    fs::remove(node);
    launcher(node, script);
    EXPECT_FALSE(runs(node)) << "the expected node is gone";
    // Restored so that the refusals below come from the script or the launcher's text, not from a
    // missing node.
    write_file(node, "#!/bin/sh\n");

    launcher(node, dir.path() / "outside.js");
    EXPECT_FALSE(runs(node)) << "a script outside the folder";

    launcher(node, folder / "bin" / "missing.js");
    EXPECT_FALSE(runs(node)) << "a missing script";

    // The stamp still names the launcher from the last helper call, so from here on only the
    // file's content changes. The extra newline leaves both paths readable and valid, yet the text
    // no longer equals what launcher_script writes for them.
    write_file(folder / "tolvane-launch", runtime::launcher_script(node, script) + "\n");
    EXPECT_FALSE(runs(node)) << "one byte added";
    write_file(folder / "tolvane-launch", "#!/bin/sh\nexec '" + node.string() + "' '" + script.string() + "' \"$@\"  \n");
    EXPECT_FALSE(runs(node)) << "the same paths with a space more";
    // An install writes one path or two, so three cannot match any script it would produce.
    write_file(folder / "tolvane-launch", "#!/bin/sh\nexec /a /b /c\n");
    EXPECT_FALSE(runs(node)) << "three paths";
    write_file(folder / "tolvane-launch", "#!/bin/sh\n");
    EXPECT_FALSE(runs(node)) << "no exec line";
}

// Stamps of harnesses in the machine folder of a temporary home.
class Installs : public ::testing::Test {
protected:
    fs::path agent(const std::string& tool) { return machine::agent_dir(tool).value(); }
    fs::path stamp(const std::string& tool) { return agent(tool) / "runtime.json"; }
    // A program inside the tool's install folder, stamped.
    void install_inside(const std::string& tool) {
        const fs::path program = agent(tool) / "runtime" / "bin" / tool;
        write_file(program, "#!/bin/sh\n");
        write_file(stamp(tool), stamp_naming(program));
    }
    // A stamp naming an executable temporary file outside the install folder.
    void install_outside(const std::string& tool) {
        // The program exists and is executable, so a stranded verdict can only come from its place
        // outside the install folder.
        const fs::path program = outside.path() / tool;
        write_file(program, "#!/bin/sh\n");
        fs::permissions(program, fs::perms::owner_all);
        write_file(stamp(tool), stamp_naming(program));
    }
    void legacy_stamp(const std::string& tool) {
        // The fixture creates no program at the stamped path; the old stamp alone is enough for
        // the stranded verdict.
        write_file(machine::legacy_runtime_dir().value() / (tool + ".json"), stamp_naming("/old/" + tool));
    }
    TempHome home;
    TempDir outside;
};

TEST_F(Installs, StrandedWhenTheStampLeavesTheFolderOrOnlyAnOldStampRemains) {
    install_outside("claude-code");
    install_inside("codex");
    legacy_stamp("gemini");
    legacy_stamp("codex");  // a current stamp decides, whatever the old layout holds
    EXPECT_TRUE(runtime::stranded("claude-code"));
    EXPECT_FALSE(runtime::stranded("codex"));
    EXPECT_TRUE(runtime::stranded("gemini"));
    EXPECT_FALSE(runtime::stranded("mistral")) << "nothing installed, no old stamp";
    EXPECT_FALSE(runtime::stranded("../x")) << "no install folder can be worked out";

    // The stamp stays in place and still points inside the folder, so the verdict follows the file
    // on disk and not just the recorded path.
    fs::remove(agent("codex") / "runtime" / "bin" / "codex");
    EXPECT_TRUE(runtime::stranded("codex")) << "the stamped program was deleted";
}

TEST_F(Installs, AHarnessUnavailableOnThePlatformIsNeverStranded) {
    install_outside("mistral");
    // The same stamp gets both answers, so the platform alone decides; being unavailable there
    // outweighs a stamp that leaves the folder.
    EXPECT_TRUE(runtime::stranded("mistral", "x86_64-unknown-linux-gnu"));
    EXPECT_FALSE(runtime::stranded("mistral", "x86_64-apple-darwin"));
    EXPECT_TRUE(runtime::stranded("mistral"));
}

TEST_F(Installs, RemoveDeletesTheStampAndTheFolderAndAcceptsNothingInstalled) {
    install_inside("codex");
    ASSERT_TRUE(runtime::remove("codex"));
    EXPECT_FALSE(fs::exists(stamp("codex")));
    EXPECT_FALSE(fs::exists(agent("codex") / "runtime"));
    EXPECT_TRUE(fs::exists(agent("codex"))) << "the agent folder stays";

    // Removal is idempotent: a missing stamp and a missing folder count as success, whether the
    // tool was never there or is already gone.
    EXPECT_TRUE(runtime::remove("gemini")) << "never installed";
    EXPECT_TRUE(runtime::remove("codex")) << "removed twice";
    EXPECT_EQ(runtime::remove("../x").error(), "not a folder name: ../x");
}

TEST_F(Installs, RemoveLeavesALinkedTargetAndStopsAtAStampItCannotDelete) {
    install_outside("claude-code");
    fs::create_directories(agent("claude-code") / "runtime");
    // The link leads to the folder that holds the stamped program. Deleting the install folder
    // must remove the link itself and not descend through it.
    fs::create_directory_symlink(outside.path(), agent("claude-code") / "runtime" / "linked");
    ASSERT_TRUE(runtime::remove("claude-code"));
    EXPECT_TRUE(fs::exists(outside.path() / "claude-code")) << "a link's target is not followed";

    // A folder in the stamp's place that cannot be removed as a file.
    write_file(stamp("codex") / "inner", "x");
    // A real install folder is needed to see the order of work: the stamp goes first, and when
    // that fails removal stops with the folder intact.
    write_file(agent("codex") / "runtime" / "bin" / "codex", "x");
    const auto refused = runtime::remove("codex");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("remove codex stamp: ")) << refused.error();
    // A longer message than the bare prefix shows that the cause of the failure is passed on.
    EXPECT_GT(refused.error().size(), std::string("remove codex stamp: ").size());
    EXPECT_TRUE(fs::exists(agent("codex") / "runtime" / "bin" / "codex")) << "the folder is left";
}

TEST_F(Installs, RemoveRefusesANameThatIsNoPlainFolderNameBeforeLookingAtAnything) {
    // "x/" names the folder of "x" to install_dir: a removal by that id must not delete it.
    const fs::path tools = machine::tools_dir().value();
    // A complete install of x is planted so that a removal wrongly accepting one of these ids
    // would have something to delete.
    write_file(tools / "x" / "bin" / "x", "#!/bin/sh\n");
    write_file(tools / "x.json", stamp_naming(tools / "x" / "bin" / "x"));
    installs::InstallRegistry registry;
    for (const std::string id : {"x/", "../x", "", ".", "a/b", "/x"}) {
        SCOPED_TRACE(id);
        // Each id is tried with an explicit registry and without one, since the name check must
        // come before either path. The empty id gives the message with nothing after the colon and
        // space.
        EXPECT_EQ(runtime::remove(id, &registry).error(), "not a folder name: " + id);
        EXPECT_EQ(runtime::remove(id).error(), "not a folder name: " + id);
    }
    EXPECT_TRUE(fs::exists(tools / "x" / "bin" / "x"));
    EXPECT_TRUE(fs::exists(tools / "x.json"));
    // A hold left behind by the loop would make this one fail.
    EXPECT_TRUE(registry.hold("x/")) << "a refused name takes no hold";
}

TEST_F(Installs, RemoveTakesTheRegistrysHoldAndDeletesNothingWhileAnInstallRuns) {
    install_inside("codex");
    installs::InstallRegistry registry;
    const std::string refusal = "codex is installing right now \u2014 try again once it finishes.";
    {
        // The value returned by begin keeps the tool taken until the closing brace, so this block
        // must end before the next one can get its own hold.
        auto install = registry.begin("codex", installs::KIND_HARNESS, installs::PHASE_INSTALLING);
        ASSERT_TRUE(install);
        EXPECT_EQ(runtime::remove("codex", &registry).error(), refusal);
    }
    {
        // A second removal is turned away like an install, and with the same message, because both
        // take the same per-tool hold.
        auto other_removal = registry.hold("codex");
        ASSERT_TRUE(other_removal);
        EXPECT_EQ(runtime::remove("codex", &registry).error(), refusal);
    }
    // Checked after both refusals and before the successful removal, so it proves that neither
    // refused call deleted part of the install.
    EXPECT_TRUE(fs::exists(stamp("codex")));
    EXPECT_TRUE(fs::exists(agent("codex") / "runtime" / "bin" / "codex"));

    ASSERT_TRUE(runtime::remove("codex", &registry));
    EXPECT_FALSE(fs::exists(stamp("codex")));
    EXPECT_FALSE(fs::exists(agent("codex") / "runtime"));
    EXPECT_TRUE(registry.begin("codex", installs::KIND_HARNESS, installs::PHASE_INSTALLING))
        << "the hold ends with the removal";
}

}  // namespace installed_test
}  // namespace
