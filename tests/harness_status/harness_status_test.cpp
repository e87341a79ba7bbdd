// Harness install status, stranded installs and removal, on real stamps in a temporary machine
// folder, through the functions and through the command dispatcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "machine/machine.h"
#include "sidecar/harness_status.h"
#include "support/command_call.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace harness_status_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::call_command;
using testing_support::TempDir;
using testing_support::TempHome;
using testing_support::write_file;

// Writes runtime.json stamps under the agent folders, then checks what the sidecar functions
// report: install status, driven version, stranded ids and the effect of a removal. The stamping
// helpers create a program file and hand its path to stamp, so disk state is the only link between
// arranging a case and asking about it. A stamp must therefore be written before the call that
// should see it, and a second stamp for a tool replaces the first. Most tests call the functions
// directly; the last one sends similar cases through the command table that the constructor fills.
class HarnessStatus : public ::testing::Test {
protected:
    HarnessStatus() { sidecar::register_harness_status_commands(commands); }

    // Unwraps the result without a check, so tests may pass only tool ids for which
    // machine::agent_dir yields a folder.
    fs::path agent(const std::string& tool) { return machine::agent_dir(tool).value(); }
    // The issue's fixture stamps: a program that is an executable temporary file (outside the
    // install folder), and one inside the install folder.
    fs::path stamp_temporary_program(const std::string& tool, const std::string& version) {
        const fs::path program = temporary.path() / tool;
        write_file(program, "#!/bin/sh\n");
        // The owner gets the execute bit, so when status offers no path for this program the cause
        // is its location, not a file that cannot run.
        fs::permissions(program, fs::perms::owner_all);
        stamp(tool, program, version);
        return program;
    }
    fs::path stamp_inside(const std::string& tool, const std::string& version) {
        // The program lies under runtime, the folder a removal deletes. Status needs the file as
        // well as the stamp: a test that deletes it afterwards still gets the version but no path.
        const fs::path program = agent(tool) / "runtime" / "bin" / tool;
        write_file(program, "#!/bin/sh\n");
        stamp(tool, program, version);
        return program;
    }
    void stamp(const std::string& tool, const fs::path& program, const std::string& version) {
        // Version and path are pasted in unescaped, so a quote or backslash in either would change
        // or break the JSON.
        write_file(agent(tool) / "runtime.json",
                   R"({"version":")" + version + R"(","program":")" + program.string() + R"(","env":[]})");
    }

    // Declared first, so it is built before the other members and destroyed after them.
    TempHome home;
    TempDir temporary;
    tolvane::Commands commands;
};

TEST_F(HarnessStatus, TheInProcessHarnessIsAlwaysAvailableAndReadsNoFile) {
    // A stamp where mastra's would be is not looked at.
    write_file(agent("mastra") / "runtime.json", R"({"version":"9","program":"/bin/sh","env":[]})");
    const auto status = sidecar::harness_install_status_blocking("mastra");
    ASSERT_TRUE(status) << status.error();
    // Comparing the dumped text pins the key order as well as the values. The active path is an
    // empty string here, while a managed harness with nothing to run has null.
    EXPECT_EQ(sidecar::to_json(*status).dump(),
              R"({"tool":"mastra","delivery":"in-process","managedVersion":null,"managedPath":null,)"
              R"("activePath":"","unavailableOn":null})");
    EXPECT_EQ(sidecar::driven_harness_version("mastra"), std::nullopt);
}

TEST_F(HarnessStatus, AManagedHarnessFollowsItsStamp) {
    const fs::path claude = stamp_inside("claude-code", "2.0.1");
    const fs::path codex = stamp_inside("codex", "0.42.0");
    // Only the program goes; the stamp stays, which separates what is read from the stamp from
    // what depends on the file.
    fs::remove(codex);

    auto installed = sidecar::harness_install_status_blocking("claude-code");
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(sidecar::to_json(*installed),
              (nlohmann::ordered_json{{"tool", "claude-code"},
                                      {"delivery", "managed"},
                                      {"managedVersion", "2.0.1"},
                                      {"managedPath", claude.string()},
                                      {"activePath", claude.string()},
                                      {"unavailableOn", nullptr}}));
    // The driven version is given only when there is a program to run, so it matches the stamp
    // here and is empty for codex below.
    EXPECT_EQ(sidecar::driven_harness_version("claude-code"), std::optional<std::string>("2.0.1"));

    auto deleted = sidecar::harness_install_status_blocking("codex");
    ASSERT_TRUE(deleted) << deleted.error();
    // The version comes from the stamp alone and survives the deletion; both paths need the file
    // to exist.
    EXPECT_EQ(deleted->managed_version, std::optional<std::string>("0.42.0"));
    EXPECT_EQ(deleted->managed_path, std::nullopt);
    EXPECT_EQ(deleted->active_path, std::nullopt);
    EXPECT_EQ(sidecar::driven_harness_version("codex"), std::nullopt) << "no program to run";

    // A stamp naming a program outside the install folder gives its version but nothing to run.
    stamp_temporary_program("codex", "0.43.0");
    auto outside = sidecar::harness_install_status_blocking("codex");
    ASSERT_TRUE(outside) << outside.error();
    // The new stamp has replaced 0.42.0. This program does exist, so its place outside the install
    // folder is what empties both paths.
    EXPECT_EQ(outside->managed_version, std::optional<std::string>("0.43.0"));
    EXPECT_EQ(outside->managed_path, std::nullopt);
    EXPECT_EQ(outside->active_path, std::nullopt);

    // A known harness without a stamp is a successful answer with null fields, not an error.
    auto missing = sidecar::harness_install_status_blocking("gemini");
    ASSERT_TRUE(missing);
    EXPECT_EQ(sidecar::to_json(*missing).dump(),
              R"({"tool":"gemini","delivery":"managed","managedVersion":null,"managedPath":null,)"
              R"("activePath":null,"unavailableOn":null})");

    // A stamp that does not parse counts as no stamp: the call still succeeds and has no version.
    write_file(agent("gemini") / "runtime.json", "{not json");
    EXPECT_EQ(sidecar::harness_install_status_blocking("gemini")->managed_version, std::nullopt);

    // An unknown id is an error here, whereas driven_harness_version has no room for a reason and
    // answers nothing.
    EXPECT_EQ(sidecar::harness_install_status_blocking("openai").error(), "unknown harness: openai");
    EXPECT_EQ(sidecar::driven_harness_version("openai"), std::nullopt);
}

TEST_F(HarnessStatus, APlatformTheHarnessDoesNotRunOnIsNamed) {
    const fs::path program = stamp_inside("mistral", "1.0.0");
    // The second argument is the target triple to judge by; leaving it out judges by the running
    // build's own platform.
    const auto intel_mac = sidecar::harness_install_status_blocking("mistral", "x86_64-apple-darwin");
    ASSERT_TRUE(intel_mac);
    EXPECT_EQ(intel_mac->unavailable_on, std::optional<std::string>("Intel Macs"));
    EXPECT_EQ(intel_mac->managed_path, std::optional<std::string>(program.string())) << "the stamp still counts";
    EXPECT_EQ(intel_mac->managed_version, std::optional<std::string>("1.0.0"));

    // Same system, other processor: the limit is on x86_64 Macs, not on macOS as a whole.
    EXPECT_EQ(sidecar::harness_install_status_blocking("mistral", "aarch64-apple-darwin")->unavailable_on, std::nullopt);
    EXPECT_EQ(sidecar::harness_install_status_blocking("mistral")->unavailable_on, std::nullopt) << "this Linux build";
    EXPECT_EQ(sidecar::harness_install_status_blocking("mastra", "x86_64-apple-darwin")->unavailable_on, std::nullopt);
}

TEST_F(HarnessStatus, StrandedKeepsManagedStrandedIdsInTheCallersOrder) {
    stamp_temporary_program("claude-code", "2.0.1");  // outside its install folder
    stamp_inside("codex", "0.42.0");                  // runs from its folder
    // gemini has no stamp in this test, so this file in the legacy folder is what makes it
    // stranded below. The same file for mastra shows that an in-process harness is left out even
    // then.
    write_file(machine::legacy_runtime_dir().value() / "gemini.json", "{}");
    write_file(machine::legacy_runtime_dir().value() / "mastra.json", "{}");

    using List = std::vector<std::string>;
    // In-process and unknown ids are dropped silently instead of failing the whole call.
    EXPECT_EQ(sidecar::stranded_harnesses({"claude-code", "mastra", "nope"}), List{"claude-code"});
    // codex drops out because its program is in its own folder. The rest keep their places and
    // gemini appears twice, so the result is neither sorted nor deduplicated.
    EXPECT_EQ(sidecar::stranded_harnesses({"gemini", "codex", "claude-code", "gemini"}),
              (List{"gemini", "claude-code", "gemini"}));
    EXPECT_EQ(sidecar::stranded_harnesses({}), List{});
    EXPECT_EQ(sidecar::stranded_harnesses({"mastra", "openai"}), List{});
}

TEST_F(HarnessStatus, RemovalIsForManagedHarnessesOnly) {
    // Removing what is not there succeeds, so callers need not ask for the status first.
    EXPECT_TRUE(sidecar::remove_harness("codex")) << "never installed";
    EXPECT_EQ(sidecar::remove_harness("mastra").error(), "mastra: only managed runtimes can be removed");
    // Ids must match in full: claude is not accepted for claude-code.
    EXPECT_EQ(sidecar::remove_harness("claude").error(), "unknown harness: claude");

    const fs::path program = stamp_temporary_program("claude-code", "2.0.1");
    // The stamped program lives elsewhere, so without this file there would be no runtime folder
    // and the check that it is gone would prove nothing.
    write_file(agent("claude-code") / "runtime" / "bin" / "claude", "x");
    ASSERT_TRUE(sidecar::remove_harness("claude-code"));
    EXPECT_FALSE(fs::exists(agent("claude-code") / "runtime.json"));
    EXPECT_FALSE(fs::exists(agent("claude-code") / "runtime"));
    EXPECT_TRUE(fs::exists(program)) << "a program outside the install folder is not the removal's";
    EXPECT_EQ(sidecar::harness_install_status_blocking("claude-code")->managed_version, std::nullopt);
}

TEST_F(HarnessStatus, TheCommandsAnswerTheUisShapes) {
    stamp_temporary_program("claude-code", "2.0.1");
    stamp_inside("codex", "0.42.0");
    // Leaves a stamp without a program, to show that the missing paths reach the caller as JSON
    // null and not as absent keys.
    fs::remove(agent("codex") / "runtime" / "bin" / "codex");

    auto mastra = call_command(commands, "harness_install_status", {{"tool", "mastra"}});
    ASSERT_TRUE(mastra.ok) << mastra.value;
    // Parsed values compare without regard to key order; the order is pinned by the in-process
    // test above.
    EXPECT_EQ(mastra.value, json::parse(R"({"tool":"mastra","delivery":"in-process","managedVersion":null,)"
                                        R"("managedPath":null,"activePath":"","unavailableOn":null})"));
    auto codex = call_command(commands, "harness_install_status", {{"tool", "codex"}});
    ASSERT_TRUE(codex.ok) << codex.value;
    EXPECT_EQ(codex.value["managedVersion"], "0.42.0");
    EXPECT_TRUE(codex.value["managedPath"].is_null());
    EXPECT_TRUE(codex.value["activePath"].is_null());

    auto unknown = call_command(commands, "harness_install_status", {{"tool", "nope"}});
    EXPECT_FALSE(unknown.ok);
    // A failure's value is the bare message string, not an object wrapping it.
    EXPECT_EQ(unknown.value, "unknown harness: nope");
    auto no_tool = call_command(commands, "harness_install_status", json::object());
    EXPECT_FALSE(no_tool.ok);
    EXPECT_EQ(no_tool.value, "command harness_install_status missing required key tool");

    auto stranded = call_command(commands, "stranded_harnesses", {{"tools", {"claude-code", "mastra", "nope"}}});
    ASSERT_TRUE(stranded.ok) << stranded.value;
    EXPECT_EQ(stranded.value, json::array({"claude-code"}));
    auto none = call_command(commands, "stranded_harnesses", {{"tools", json::array()}});
    ASSERT_TRUE(none.ok);
    // No stranded ids gives an empty array, not null.
    EXPECT_EQ(none.value, json::array());

    auto removed = call_command(commands, "remove_harness", {{"tool", "codex"}});
    ASSERT_TRUE(removed.ok) << removed.value;
    // A removal has nothing to report, so success is a null value.
    EXPECT_TRUE(removed.value.is_null());
    EXPECT_FALSE(fs::exists(agent("codex") / "runtime.json"));
    auto refused = call_command(commands, "remove_harness", {{"tool", "mastra"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "mastra: only managed runtimes can be removed");
}

}  // namespace harness_status_test
}  // namespace
