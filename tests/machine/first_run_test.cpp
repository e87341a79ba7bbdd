// The machine's first run against an older layout on disk: what moves where, what is left to the
// installers, how stamps are rewritten, and when the `machine` mark is set.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "json/json.h"
#include "legacy_layout/legacy_layout.h"
#include "machine/first_run.h"
#include "machine/machine.h"
#include "platform/folders.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using testing_support::HookOverride;
using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::TempHome;

// Parent folders are made first, so a test can lay out a deep tree in any order. The mode is set
// by chmod after the bytes are written, since a mode given at creation would be narrowed by the
// umask, and the layout test compares 0755 exactly.
void write(const fs::path& path, const std::string& bytes, mode_t mode = 0644) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), mode);
}

TEST(FirstRunRewritePaths, OnlyTextsInsideTheOldFolderMove) {
    // A text moves when it is the old folder itself or continues after it with a separator, and
    // either slash counts. So `/d/runtime/uv/bin/uv` becomes `/d/machine/tools/uv/bin/uv`, while
    // `/d/runtime/uvx` only shares the letters and `x/d/runtime/uv` holds them too late in the
    // text. Arrays and nested objects are walked; keys, numbers, booleans and null stay as they
    // are.
    auto value = json::parse_ordered(R"({
        "root": "/d/runtime/uv",
        "bin": "/d/runtime/uv/bin/uv",
        "windows": "/d/runtime/uv\\bin\\uv.exe",
        "sibling": "/d/runtime/uvx",
        "inner": "x/d/runtime/uv",
        "/d/runtime/uv": "keys stay",
        "count": 3,
        "none": null,
        "list": ["/d/runtime/uv/a", {"deep": "/d/runtime/uv"}, true]
    })");
    ASSERT_TRUE(value.ok());
    machine::first_run::rewrite_paths(*value, "/d/runtime/uv", "/d/machine/tools/uv");
    // Comparing the compact text rather than parsed values also pins the order of the members,
    // which the rewrite must keep.
    EXPECT_EQ(json::compact(*value),
              R"({"root":"/d/machine/tools/uv","bin":"/d/machine/tools/uv/bin/uv",)"
              R"("windows":"/d/machine/tools/uv\\bin\\uv.exe","sibling":"/d/runtime/uvx",)"
              R"("inner":"x/d/runtime/uv","/d/runtime/uv":"keys stay","count":3,"none":null,)"
              R"("list":["/d/machine/tools/uv/a",{"deep":"/d/machine/tools/uv"},true]})");
}

// The paths are worked out at each call from the app data folder, and each test gets a `home_` of
// its own, so nothing one test copies or marks is there for the next.
class FirstRun : public ::testing::Test {
protected:
    fs::path data() const { return platform::app_data_dir(); }
    fs::path runtime() const { return data() / "runtime"; }
    fs::path machine_folder() const { return data() / "machine"; }
    fs::path tools() const { return machine_folder() / "tools"; }
    // The local model server and the model files belong under this agent's folder, not under
    // `tools`.
    fs::path mastra() const { return machine_folder() / "agents" / "mastra"; }
    bool marked() const { return machine::get().legacy_copy.machine; }
    // A stamp names its own tree by absolute path: `stamp("uv")` has `<runtime>/uv` as `root` and
    // `<runtime>/uv/bin` as `bin`. Copied as it is, it would still point into the older layout, so
    // both texts have to be rewritten.
    std::string stamp(const std::string& folder) const {
        return R"({"version":"1.0","root":")" + (runtime() / folder).string() + R"(","bin":")" +
               (runtime() / folder / "bin").string() + R"("})";
    }

    TempHome home_;
};

// An older layout with agents (not copied), tools with stamps, the local model server, a tool
// whose copy fails, stamps without trees, odd names and the on-device model files.
TEST_F(FirstRun, OlderLayoutMovesIntoTheMachineFolder) {
    write(runtime() / "claude-code" / "bin" / "claude", "agent");
    write(runtime() / "claude-code.json", stamp("claude-code"));
    write(runtime() / "uv" / "bin" / "uv", "#!/bin/sh\n", 0755);
    // Written by hand rather than with `stamp()` for the extra `other` member: it names the
    // sibling `uvx`, whose path begins with the same letters as `uv` and must come through
    // unchanged.
    write(runtime() / "uv.json", R"({"version":"0.4","root":")" + (runtime() / "uv").string() + R"(","bin":")" +
                                     (runtime() / "uv" / "bin" / "uv").string() + R"(","other":")" +
                                     (runtime() / "uvx").string() + R"("})");
    write(runtime() / "llama-server" / "llama-server", "server", 0755);
    write(runtime() / "llama-server.json", stamp("llama-server"));
    write(runtime() / "node" / "bin" / "node", "node");
    write(runtime() / "node.json", stamp("node"));
    write(runtime() / "tool.json", stamp("tool"));
    write(runtime() / "broken.json", "{ not json");
    write(runtime() / "npm" / "package.json", "{}");
    write(runtime() / "sidecar" / "sidecar.mjs", "");
    write(runtime() / ".cache" / "x", "");
    write(runtime() / "README", "older readme");
    // The same name exists on both sides with different bytes, which shows that a file already in
    // the new place wins over the older one.
    write(tools() / "README", "already in place");
    write(data() / "tolvane-model" / "model.gguf", "weights");
    write(data() / "tolvane-model" / "tokenizer" / "vocab.txt", "vocab");
    write(data() / ".window-state.json", R"({"main":{"x":1}})");
    // Kept to compare at the end: the rewritten paths must go into the copy, not back into the
    // source.
    const std::string older_uv_stamp = read_file(runtime() / "uv.json");

    LogCapture logs;
    // The node folder cannot be read.
    HookOverride<tolvane::Status(std::string_view, const fs::path&)> failing(
        legacy_layout::fail_step, [&](std::string_view step, const fs::path& path) -> tolvane::Status {
            // Only listing the `node` folder fails; an empty status lets the other steps go on.
            // Failing through the hook works for root too, whom file permissions would not stop.
            if (step == "list" && path == runtime() / "node") return tolvane::fail("Input/output error");
            return {};
        });
    machine::first_run::prepare();

    // Agents install again.
    EXPECT_FALSE(fs::exists(machine_folder() / "agents" / "claude-code"));
    EXPECT_FALSE(fs::exists(tools() / "claude-code"));
    EXPECT_FALSE(fs::exists(tools() / "claude-code.json"));
    // The tree and its stamp are two entries of the older folder, so each gets its own line.
    EXPECT_TRUE(logs.contains("machine: " + (runtime() / "claude-code").string() + " is not copied; the agent installs again"));
    EXPECT_TRUE(logs.contains("machine: " + (runtime() / "claude-code.json").string() + " is not copied; the agent installs again"));

    // Tools, with their stamps pointing into their new folders.
    EXPECT_EQ(read_file(tools() / "uv" / "bin" / "uv"), "#!/bin/sh\n");
    EXPECT_TRUE(fs::status(tools() / "uv" / "bin" / "uv").permissions() == fs::perms(0755));
    // `root` and `bin` follow the tree to its new folder, while `other` still names the older
    // `uvx`.
    EXPECT_EQ(read_file(tools() / "uv.json"), R"({"version":"0.4","root":")" + (tools() / "uv").string() + R"(","bin":")" +
                                                  (tools() / "uv" / "bin" / "uv").string() + R"(","other":")" +
                                                  (runtime() / "uvx").string() + R"("})");
    EXPECT_EQ(read_file(mastra() / "llama-server" / "llama-server"), "server");
    // The stamp is rewritten to where its tree really went, here the `mastra` folder; a fixed
    // rewrite to `tools` would name a folder that does not exist.
    EXPECT_EQ(read_file(mastra() / "llama-server.json"),
              R"({"version":"1.0","root":")" + (mastra() / "llama-server").string() + R"(","bin":")" +
                  (mastra() / "llama-server" / "bin").string() + R"("})");
    // A stamp without a tree beside it is copied; one whose tree failed is not.
    EXPECT_EQ(read_file(tools() / "tool.json"), R"({"version":"1.0","root":")" + (tools() / "tool").string() +
                                                    R"(","bin":")" + (tools() / "tool" / "bin").string() + R"("})");
    // Nothing half copied may stay behind for the failed tree, not even an empty folder.
    EXPECT_FALSE(fs::exists(tools() / "node"));
    EXPECT_FALSE(fs::exists(tools() / "node.json"));
    EXPECT_TRUE(logs.contains("machine: " + (runtime() / "node.json").string() + " has no tree in place; it installs again"));
    EXPECT_TRUE(logs.contains("machine: these parts install again: " + (runtime() / "node").string() + ": Input/output error"));
    // A stamp that does not parse has no paths to rewrite, so its bytes are copied as they stand.
    EXPECT_EQ(read_file(tools() / "broken.json"), "{ not json");
    for (const char* name : {"npm", "sidecar", ".cache"}) EXPECT_TRUE(fs::is_directory(tools() / name)) << name;
    EXPECT_EQ(read_file(tools() / "README"), "already in place");

    // The model files and the window geometry.
    EXPECT_EQ(read_file(mastra() / "model.gguf"), "weights");
    EXPECT_EQ(read_file(mastra() / "tokenizer" / "vocab.txt"), "vocab");
    EXPECT_EQ(read_file(machine_folder() / "window-geometry.json"), R"({"main":{"x":1}})");

    // The older places are only read; the copy is marked done although one entry failed.
    EXPECT_EQ(read_file(runtime() / "uv.json"), older_uv_stamp);
    EXPECT_TRUE(fs::exists(runtime() / "claude-code" / "bin" / "claude"));
    EXPECT_TRUE(marked());
}

TEST_F(FirstRun, OnceMarkedOnlyTheWindowGeometryIsCopied) {
    write(runtime() / "uv" / "bin" / "uv", "uv");
    write(data() / ".window-state.json", "{}");
    machine::first_run::copy();
    ASSERT_TRUE(marked());
    ASSERT_TRUE(fs::exists(tools() / "uv"));

    // Both results of the first copy are taken away, so whichever comes back shows what a marked
    // machine still copies: the geometry returns and the tool does not.
    fs::remove_all(tools() / "uv");
    fs::remove(machine_folder() / "window-geometry.json");
    const std::string record = read_file(machine_folder() / "install.json");
    machine::first_run::copy();
    EXPECT_FALSE(fs::exists(tools() / "uv"));
    EXPECT_EQ(read_file(machine_folder() / "window-geometry.json"), "{}");
    // The second copy must leave the record as it was, byte for byte.
    EXPECT_EQ(read_file(machine_folder() / "install.json"), record);
}

TEST_F(FirstRun, NothingOlderMarksAtOnce) {
    LogCapture logs;
    machine::first_run::prepare();
    EXPECT_TRUE(marked());
    EXPECT_TRUE(fs::is_directory(machine_folder()));
    // The machine folder itself is made, but `tools` is not: it appears only when there is
    // something to put in it.
    EXPECT_FALSE(fs::exists(tools()));
    EXPECT_FALSE(fs::exists(machine_folder() / "window-geometry.json"));
    EXPECT_FALSE(logs.contains("machine: "));
}

// A copy that ended early (here: no tools folder can be made) leaves the mark unset and runs in
// full on the next start, which then finishes it.
TEST_F(FirstRun, CopyThatEndedEarlyRunsAgain) {
    write(runtime() / "uv" / "bin" / "uv", "uv");
    write(runtime() / "uv.json", stamp("uv"));
    // A plain file at this path makes creating the folder fail, which ends the whole copy. That
    // differs from one failed entry, as with `node` above, after which the mark is still set.
    write(tools(), "a file where the tools folder goes");
    {
        LogCapture logs;
        machine::first_run::copy();
        EXPECT_FALSE(marked());
        // The expected text stops at the colon because what follows is the system's own error
        // text.
        EXPECT_TRUE(logs.contains("machine: the copy runs again on the next start: create " + tools().string() + ": "));
    }
    // With the obstacle gone, the same call has to do the full work, tree and stamp, since the
    // mark was never set.
    fs::remove(tools());
    machine::first_run::copy();
    EXPECT_TRUE(marked());
    EXPECT_EQ(read_file(tools() / "uv" / "bin" / "uv"), "uv");
    EXPECT_TRUE(fs::exists(tools() / "uv.json"));
}

TEST_F(FirstRun, NoMachineFolderMeansNoCopyThisLaunch) {
    write(runtime() / "uv" / "bin" / "uv", "uv");
    write(data() / ".window-state.json", "{}");
    write(machine_folder(), "a file where the machine folder goes");
    LogCapture logs;
    machine::first_run::prepare();
    EXPECT_TRUE(logs.contains("machine: create " + machine_folder().string() + ": "));
    // An older window file is there to copy, yet no line may promise it for the next start; the
    // log gives the folder that could not be made.
    EXPECT_FALSE(logs.contains("the window geometry is copied on the next start"));
    EXPECT_EQ(read_file(machine_folder()), "a file where the machine folder goes");
}

}  // namespace
