// Syncing through the built program: a folder the calling window does not show is refused
// before any git runs.
#include <gtest/gtest.h>

#include <string>

#include "support/app_process.h"
#include "support/temp_home.h"

namespace {

using testing_support::AppProcess;
using testing_support::TempHome;

TEST(GitSyncE2E, AFolderTheWindowDoesNotShowIsRefused) {
    TempHome home;
    AppProcess app(home);
    for (const char* command : {"git_sync", "check_git_remote", "check_git_changes", "get_git_branch"}) {
        auto result = app.run_cli({"call", command, R"({"path":"/tmp"})"});
        EXPECT_EQ(result.code, 1) << command << ": " << result.err;
        EXPECT_EQ(result.out, "Folder not open in this window\n") << command << ": " << result.err;
    }
}

}  // namespace
