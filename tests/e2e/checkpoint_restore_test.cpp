// Restoring through the built program: a folder the calling window does not show is refused
// before any repository is made for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/app_process.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using testing_support::AppProcess;
using testing_support::TempHome;

TEST(CheckpointRestoreE2E, AFolderTheWindowDoesNotShowIsRefusedAndGetsNoRepository) {
    TempHome home;
    testing_support::record_current_account(home, "u1");
    AppProcess app(home);
    const fs::path workspaces = home.data_home() / "com.tolvane.desktop/accounts/u1/data/workspaces";

    auto result = app.run_cli({"call", "restore_checkpoint", R"({"path":"/tmp","checkpointId":"abcd1234"})"});
    EXPECT_EQ(result.code, 1) << result.err;
    EXPECT_EQ(result.err, "Folder not open in this window\n") << result.out;
    auto discarded =
        app.run_cli({"call", "discard_file", R"({"path":"/tmp","checkpointId":"abcd1234","filePath":"a.txt"})"});
    EXPECT_EQ(discarded.code, 1);
    EXPECT_EQ(discarded.err, "Folder not open in this window\n") << discarded.out;
    EXPECT_TRUE(!fs::exists(workspaces) || fs::is_empty(workspaces));
}

}  // namespace
