// Install stamps read from real files in a temporary machine folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "machine/machine.h"
#include "runtime/runtime.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempHome;
using testing_support::write_file;

class Stamps : public ::testing::Test {
protected:
    fs::path machine() { return home.data_home() / "com.tolvane.desktop" / "machine"; }
    // Writes a stamp for the harness and answers the program path it names.
    fs::path install(const std::string& harness, const std::string& version, bool with_program = true) {
        const fs::path program = machine() / "agents" / harness / "runtime" / "bin" / harness;
        if (with_program) write_file(program, "#!/bin/sh\n");
        write_file(machine() / "agents" / harness / "runtime.json",
                   R"({"version":")" + version + R"(","program":")" + program.string() +
                       R"(","args":["--x"],"env":[["A","1"]]})");
        return program;
    }
    TempHome home;
};

TEST_F(Stamps, StampPathSitsBesideTheInstallFolder) {
    EXPECT_EQ(runtime::stamp_path("codex").value(), machine() / "agents" / "codex" / "runtime.json");
    EXPECT_EQ(runtime::stamp_path("uv").value(), machine() / "tools" / "uv.json");
    EXPECT_EQ(runtime::stamp_path("llama-server").value(), machine() / "agents" / "mastra" / "llama-server.json");
    EXPECT_EQ(runtime::stamp_path("../x").error(), "not a folder name: ../x");
}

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
    auto full = runtime::parse_stamp(cases[0].text);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->version, "1");
    EXPECT_EQ(full->program, "/p");
    EXPECT_EQ(full->args, std::vector<std::string>{"a"});
    ASSERT_EQ(full->env.size(), 1u);
    EXPECT_EQ(full->env[0], std::make_pair(std::string("K"), std::string("V")));
    EXPECT_TRUE(runtime::parse_stamp(cases[1].text)->args.empty());
}

TEST_F(Stamps, ManagedNeedsTheProgramWhileTheVersionDoesNot) {
    const fs::path program = install("codex", "0.42.0");
    auto recipe = runtime::managed("codex");
    ASSERT_TRUE(recipe);
    EXPECT_EQ(recipe->program, program);
    EXPECT_EQ(recipe->args, std::vector<std::string>{"--x"});
    EXPECT_EQ(runtime::installed_version("codex"), std::optional<std::string>("0.42.0"));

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
    write_file(machine() / "agents" / "gemini" / "runtime.json", "{\"version\":\"1\"");
    EXPECT_FALSE(runtime::installed_version("gemini"));
    // A folder in the stamp's place cannot be read.
    fs::create_directories(machine() / "agents" / "claude-code" / "runtime.json");
    EXPECT_FALSE(runtime::installed_version("claude-code"));
    EXPECT_FALSE(runtime::managed("claude-code"));
}

TEST(SidecarRuntime, TheDefaultNamesWhyTheBareScriptRuns) {
    TempHome home;
    testing_support::TempDir resources;
    ::setenv("TOLVANE_RESOURCE_DIR", resources.path().c_str(), 1);
    auto missing = runtime::ensure_sidecar_runtime();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().rfind("bundled sidecar-runtime.tar.gz missing: ", 0), 0u) << missing.error();

    write_file(resources.path() / "sidecar-runtime.tar.gz", "packed");
    auto present = runtime::ensure_sidecar_runtime();
    ASSERT_FALSE(present);
    EXPECT_NE(present.error().rfind("bundled sidecar-runtime.tar.gz missing", 0), 0u);
    EXPECT_FALSE(fs::exists(machine::tools_dir().value() / "sidecar"));
    ::unsetenv("TOLVANE_RESOURCE_DIR");
}

}  // namespace
