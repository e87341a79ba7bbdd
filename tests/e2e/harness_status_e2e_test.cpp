// The harness install commands through the built app and its command-line client.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/app_process.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using testing_support::AppProcess;
using testing_support::TempDir;
using testing_support::TempHome;

// One install stamp, planted before the app starts, drives every answer here. The status and
// stranded queries must run before the removal at the end, which deletes that stamp.
TEST(HarnessStatusE2e, TheCommandLinePrintsTheStatusAndTheStrandedInstalls) {
    TempHome home;
    TempDir temporary;
    const fs::path agents = home.data_home() / "com.tolvane.desktop" / "machine" / "agents";
    const fs::path program = temporary.path() / "claude";
    testing_support::write_file(program, "#!/bin/sh\n");
    // Made executable so that the null paths expected below come from where the program lies, not
    // from a missing execute bit.
    fs::permissions(program, fs::perms::owner_all);
    // The path is pasted into the JSON unescaped, so it must hold no quote or backslash.
    testing_support::write_file(agents / "claude-code" / "runtime.json",
                                R"({"version":"2.0.1","program":")" + program.string() + R"(","env":[]})");
    AppProcess app(home);

    // Output is compared as whole text, so key order and the final newline count. An in-process
    // tool has an empty activePath, while the unusable managed one below has null.
    const auto mastra = app.run_cli({"call", "harness_install_status", R"({"tool":"mastra"})"});
    ASSERT_EQ(mastra.code, 0) << mastra.out << mastra.err;
    EXPECT_EQ(mastra.out, R"({"tool":"mastra","delivery":"in-process","managedVersion":null,"managedPath":null,)"
                          R"("activePath":"","unavailableOn":null})"
                          "\n");

    const auto claude = app.run_cli({"call", "harness_install_status", R"({"tool":"claude-code"})"});
    ASSERT_EQ(claude.code, 0) << claude.out << claude.err;
    // The stamp names a program outside its install folder: its version shows, but nothing runs it.
    EXPECT_EQ(claude.out, R"({"tool":"claude-code","delivery":"managed","managedVersion":"2.0.1","managedPath":null,)"
                          R"("activePath":null,"unavailableOn":null})"
                          "\n");

    // Of the three names only the stamped one comes back: the in-process tool and the unknown
    // "nope" are left out without an error.
    const auto stranded = app.run_cli({"call", "stranded_harnesses", R"({"tools":["claude-code","mastra","nope"]})"});
    ASSERT_EQ(stranded.code, 0) << stranded.out << stranded.err;
    EXPECT_EQ(stranded.out, "[\"claude-code\"]\n");

    const auto refused = app.run_cli({"call", "remove_harness", R"({"tool":"mastra"})"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "mastra: only managed runtimes can be removed\n");

    const auto removed = app.run_cli({"call", "remove_harness", R"({"tool":"claude-code"})"});
    ASSERT_EQ(removed.code, 0) << removed.out << removed.err;
    EXPECT_EQ(removed.out, "null\n");
    // Removal takes the stamp but leaves the program it named, which lies outside the agents
    // folder.
    EXPECT_FALSE(fs::exists(agents / "claude-code" / "runtime.json"));
    EXPECT_TRUE(fs::exists(program));
}

}  // namespace
