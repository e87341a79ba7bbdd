// The machine folders: where each builder points, what it creates, and what it refuses.
#include <gtest/gtest.h>

#include <filesystem>

#include "machine/machine.h"
#include "machine/fixture.h"

namespace {

namespace fs = std::filesystem;
using machine_testing::MachineTest;

using Folders = MachineTest;

TEST_F(Folders, BuildersCreateTheirFoldersAtEveryCall) {
    auto machine = machine::machine_dir();
    ASSERT_TRUE(machine) << machine.error();
    EXPECT_EQ(*machine, machine_folder());
    EXPECT_TRUE(fs::is_directory(*machine));

    auto agents = machine::agent_dir("codex");
    ASSERT_TRUE(agents) << agents.error();
    EXPECT_EQ(*agents, machine_folder() / "agents" / "codex");
    EXPECT_TRUE(fs::is_directory(*agents));

    // A folder removed while the app runs comes back on the next call.
    fs::remove_all(machine_folder());
    auto tools = machine::tools_dir();
    ASSERT_TRUE(tools) << tools.error();
    EXPECT_EQ(*tools, machine_folder() / "tools");
    EXPECT_TRUE(fs::is_directory(*tools));
    // Asking again for a folder that already exists is a success, not an error.
    EXPECT_TRUE(machine::tools_dir());
}

TEST_F(Folders, InstallFoldersLeaveTheFolderItselfToTheInstaller) {
    struct Case {
        const char* id;
        fs::path expected;
    };
    // Agents install into a `runtime` folder inside their own folder, tools directly under
    // `tools`, and `llama-server` sits beside the runtime of `mastra`. A trailing slash is
    // dropped, so `uv/` and `uv` give the same folder.
    const Case cases[] = {
        {"llama-server", fs::path("agents") / "mastra" / "llama-server"},
        {"claude-code", fs::path("agents") / "claude-code" / "runtime"},
        {"mastra", fs::path("agents") / "mastra" / "runtime"},
        {"npm", fs::path("tools") / "npm"},
        {"uv", fs::path("tools") / "uv"},
        {"uv/", fs::path("tools") / "uv"},
    };
    for (const Case& c : cases) {
        auto dir = machine::install_dir(c.id);
        ASSERT_TRUE(dir) << c.id << ": " << dir.error();
        EXPECT_EQ(*dir, machine_folder() / c.expected) << c.id;
        // The parent is ready for the installer, but the folder itself must not exist yet.
        EXPECT_TRUE(fs::is_directory(dir->parent_path())) << c.id;
        EXPECT_FALSE(fs::exists(*dir)) << c.id;
    }
}

TEST_F(Folders, ANameThatIsNotAPlainFolderNameFailsAndCreatesNothing) {
    // An empty name or `.` would mean the parent itself, `..` and `../x` lead out of it, and `a/b`
    // and `./x` have more than one part. `/x` and `/` are absolute, and joining an absolute path
    // to an `fs::path` replaces the base.
    for (const char* name : {"../x", "..", ".", "", "/x", "a/b", "./x", "/"}) {
        auto installed = machine::install_dir(name);
        ASSERT_FALSE(installed) << name;
        EXPECT_EQ(installed.error(), std::string("not a folder name: ") + name);
        auto agent = machine::agent_dir(name);
        ASSERT_FALSE(agent) << name;
        EXPECT_EQ(agent.error(), std::string("not a folder name: ") + name);
    }
    // The name is checked before anything is created, so even the machine folder is absent after
    // all these calls.
    EXPECT_FALSE(fs::exists(machine_folder()));
    EXPECT_FALSE(fs::exists(app_data() / "x"));
}

TEST_F(Folders, AFileInTheWayFailsWithTheCreateText) {
    put(machine_folder(), "not a folder");
    for (const auto& result : {machine::machine_dir(), machine::tools_dir(), machine::agent_dir("gemini"),
                               machine::install_dir("npm")}) {
        ASSERT_FALSE(result);
        // Even the builders of deeper folders name the machine folder, the level that really
        // failed, and not the folder they were asked for.
        EXPECT_EQ(result.error().rfind("create " + machine_folder().string() + ": ", 0), 0u) << result.error();
    }
    // The obstacle moves one level down, and the error now names `tools`.
    fs::remove(machine_folder());
    put(machine_folder() / "tools", "");
    auto tools = machine::tools_dir();
    ASSERT_FALSE(tools);
    EXPECT_EQ(tools.error().rfind("create " + (machine_folder() / "tools").string() + ": ", 0), 0u) << tools.error();
}

TEST_F(Folders, TheLegacyRuntimeFolderIsNeverCreated) {
    auto runtime = machine::legacy_runtime_dir();
    ASSERT_TRUE(runtime);
    EXPECT_EQ(*runtime, app_data() / "runtime");
    // This builder only answers a path; creating the folder would make an older layout appear
    // where there was none.
    EXPECT_FALSE(fs::exists(*runtime));
}

}  // namespace
