// Syncing through the built program: a folder the calling window does not show is refused
// before any git runs, even a repository whose branch and remote are named like git options.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/app_process.h"
#include "support/temp_home.h"
#include "support/tree_snapshot.h"

namespace {

namespace fs = std::filesystem;
using testing_support::AppProcess;
using testing_support::git_ok;
using testing_support::TempDir;
using testing_support::TempHome;

TEST(GitSyncE2E, AFolderTheWindowDoesNotShowIsRefused) {
    TempHome home;
    // A repository on a branch named "--mirror" whose only remote is named like an option: a push
    // or fetch that read those names as options would delete "theirs" or make PWNED.
    TempDir place;
    const fs::path work = place.path() / "work";
    const fs::path bare = place.path() / "remote.git";
    git_ok(place.path(), {"init", "--bare", "-b", "main", bare.string()});
    git_ok(place.path(), {"init", "-b", "main", work.string()});
    git_ok(work, {"commit", "--allow-empty", "-m", "first"});
    git_ok(work, {"push", "file://" + bare.string(), "main", "main:theirs"});
    const std::string remote = "--upload-pack=touch PWNED;git-upload-pack";
    git_ok(work, {"config", "remote." + remote + ".url", "file://" + bare.string()});
    git_ok(work, {"update-ref", "refs/heads/--mirror", "HEAD"});
    git_ok(work, {"symbolic-ref", "HEAD", "refs/heads/--mirror"});
    const std::string refs = git_ok(bare, {"for-each-ref"});

    AppProcess app(home, {{"GIT_CONFIG_NOSYSTEM", "1"}});
    for (const std::string& path : {std::string("/tmp"), work.string()}) {
        for (const char* command : {"git_sync", "check_git_remote", "check_git_changes", "get_git_branch"}) {
            auto result = app.run_cli({"call", command, nlohmann::json{{"path", path}}.dump()});
            EXPECT_EQ(result.code, 1) << command << " " << path << ": " << result.err;
            EXPECT_EQ(result.err, "Folder not open in this window\n") << command << " " << path << ": " << result.out;
        }
    }
    EXPECT_EQ(git_ok(bare, {"for-each-ref"}), refs);
    EXPECT_FALSE(fs::exists(work / "PWNED"));
}

}  // namespace
