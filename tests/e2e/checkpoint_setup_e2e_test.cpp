// Checkpoint set-up through the built program: a folder the calling window does not show is
// refused before any repository is made for it; the cancel and the skip switch answer null.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/app_process.h"
#include "support/temp_home.h"

namespace {

using testing_support::AppProcess;
using testing_support::TempDir;
using testing_support::TempHome;
namespace fs = std::filesystem;

// Every private workspace folder under `root` (the entries of any `workspaces` folder).
std::set<fs::path> private_folders(const fs::path& root) {
    std::set<fs::path> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->path().parent_path().filename() == "workspaces") found.insert(it->path());
    return found;
}

TEST(CheckpointSetupE2E, WritingCommandsRefuseAFolderTheWindowDoesNotShow) {
    TempHome home;
    testing_support::record_current_account(home, "u1");
    TempDir folder;
    AppProcess app(home);
    const auto before = private_folders(home.root());
    const std::string path = "{\"path\":\"" + folder.path().string() + "\"";
    auto init = app.run_cli({"call", "init_checkpoints", path + "}"});
    EXPECT_EQ(init.code, 1) << init.err;
    EXPECT_EQ(init.err, "Folder not open in this window\n") << init.out;
    auto create = app.run_cli({"call", "create_checkpoint", path + R"(,"modifiedFiles":[],"message":"Changes"})"});
    EXPECT_EQ(create.code, 1) << create.err;
    EXPECT_EQ(create.err, "Folder not open in this window\n") << create.out;
    EXPECT_EQ(private_folders(home.root()), before) << "a private folder was made for a refused path";
    EXPECT_TRUE(fs::is_empty(folder.path()));

    auto cancel = app.run_cli({"call", "cancel_init_checkpoints", path + "}"});
    EXPECT_EQ(cancel.code, 0) << cancel.err;
    EXPECT_EQ(cancel.out, "null\n");
    auto skip = app.run_cli({"call", "set_checkpoints_skipped", path + R"(,"skipped":true})"});
    EXPECT_EQ(skip.code, 0) << skip.err;
    EXPECT_EQ(skip.out, "null\n");
}

}  // namespace
