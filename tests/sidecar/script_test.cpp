// Finding the sidecar script and the node program in a temporary resource folder: the bare
// script, its copy staged into the sidecar runtime's folder, and the node fallback.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "runtime/runtime.h"
#include "sidecar/harness_paths.h"
#include "sidecar/process.h"
#include "support/files.h"
#include "support/hook_override.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using testing_support::HookOverride;
using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::TempHome;
using testing_support::write_file;

// Checks how the sidecar script and the node program are found, with a temporary folder put in
// place of the resources through TOLVANE_RESOURCE_DIR. A test either leaves the runtime step
// alone, which fails because that folder holds no archive, or hooks it to answer with a plain
// temporary folder. It then compares the path, the bytes and the log that the resolve calls leave.
// Inode numbers tell a file that was left in place from one replaced by a rename, which equal
// bytes could not show.
ino_t inode(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
}

class Script : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("TOLVANE_RESOURCE_DIR", resources.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("TOLVANE_RESOURCE_DIR"); }
    void unpacked_runtime() {
        runtime_.emplace(runtime::ensure_sidecar_runtime,
                         [this]() -> tolvane::Result<fs::path> { return runtime_dir.path(); });
    }

    TempHome home;
    TempDir resources;
    TempDir runtime_dir;
    // Empty until a test calls unpacked_runtime. Declared after runtime_dir, so the hook is taken
    // away before the folder its lambda names is removed.
    std::optional<HookOverride<tolvane::Result<fs::path>()>> runtime_;
};

TEST_F(Script, WithoutTheRuntimeTheBareScriptRuns) {
    LogCapture log;
    EXPECT_EQ(sidecar::resolve_sidecar_path().error(), "Could not find sidecar.mjs");
    EXPECT_TRUE(log.contains("sidecar runtime unpack failed, falling back to bare resource: "
                             "bundled sidecar-runtime.tar.gz missing: "));
    write_file(resources.path() / "sidecar.mjs", "// script\n");
    EXPECT_EQ(sidecar::resolve_sidecar_path().value(), resources.path() / "sidecar.mjs");
}

TEST_F(Script, WithTheRuntimeTheScriptIsStagedBesideItsModules) {
    unpacked_runtime();
    // This text ends in "resource" and the bare one does not, so it shows which branch looked for
    // the script.
    EXPECT_EQ(sidecar::resolve_sidecar_path().error(), "Could not find sidecar.mjs resource");

    write_file(resources.path() / "sidecar.mjs", "// first\n");
    const fs::path target = runtime_dir.path() / "sidecar.mjs";
    EXPECT_EQ(sidecar::resolve_sidecar_path().value(), target);
    EXPECT_EQ(read_file(target), "// first\n");

    // Equal bytes are not written again: a start reading the script meanwhile keeps its file.
    const ino_t staged = inode(target);
    ASSERT_TRUE(sidecar::resolve_sidecar_path());
    EXPECT_EQ(inode(target), staged);

    // New bytes replace it whole, through a sibling renamed over it.
    write_file(resources.path() / "sidecar.mjs", "// second\n");
    ASSERT_TRUE(sidecar::resolve_sidecar_path());
    EXPECT_EQ(read_file(target), "// second\n");
    // A rewrite in place would keep the inode. The old file still exists while its sibling is
    // written, so the two numbers must differ.
    EXPECT_NE(inode(target), staged);
    std::size_t entries = 0;
    // Adds 0 or 1 for each entry, so a sibling left behind would make the count 2.
    for (const auto& entry : fs::directory_iterator(runtime_dir.path())) entries += entry.is_regular_file();
    EXPECT_EQ(entries, 1u);
}

TEST_F(Script, AFailedStagingNamesTheStep) {
    unpacked_runtime();
    write_file(resources.path() / "sidecar.mjs", "// script\n");
    // A folder that is not empty holds the target's name, so no file can be renamed over it,
    // whatever the user's permissions are.
    fs::create_directories(runtime_dir.path() / "sidecar.mjs" / "blocker");
    auto path = sidecar::resolve_sidecar_path();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().rfind("stage sidecar.mjs: ", 0), 0u) << path.error();
}

TEST_F(Script, NodeFallsBackToTheSearchPathBehindAPlaceholder) {
    write_file(resources.path() / "sidecar.mjs", "// script\n");
    write_file(resources.path() / "node.gz", "");
    LogCapture log;
    auto found = sidecar::resolve_node_and_sidecar();
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->node, fs::path("node"));
    EXPECT_EQ(found->script, resources.path() / "sidecar.mjs");
    EXPECT_TRUE(log.contains("Bundled node not present (bundled resource " + (resources.path() / "node.gz").string() +
                             " is a dev placeholder); node falls back to PATH, a harness stays unresolved"));
}

TEST_F(Script, TheScriptErrorComesFirstAndUnchanged) {
    write_file(resources.path() / "node.gz", "");
    LogCapture log;
    EXPECT_EQ(sidecar::resolve_node_and_sidecar().error(), "Could not find sidecar.mjs");
    // The placeholder is there, yet its fallback is not logged: a missing script ends the search
    // first.
    EXPECT_FALSE(log.contains("Bundled node"));
}

}  // namespace
