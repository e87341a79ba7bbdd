// The folder's index after it lost its file status, through the built program (`tolvane call`):
// a folder opened in the app and snapshotted onto `main`, whose index is then read anew from HEAD
// by git (a read-tree without -m leaves every entry without status) or removed (the app rebuilds a
// missing index from HEAD): after the next `snapshot_folder_to_main` every entry holds its file's
// status again, so git finds every file unchanged from its status alone. (The app may snapshot the
// folder on its own meanwhile; either way the status is back once the command has answered.)
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/app_process.h"
#include "support/chat_window.h"
#include "support/cli_call.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "support/tree_snapshot.h"

namespace {
namespace folder_index_status_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::AppProcess;
using testing_support::CliResult;
using testing_support::git_ok;
using testing_support::TempHome;
using testing_support::write_file;

constexpr int FILE_COUNT = 300;

// How many entries of `git ls-files --debug` carry no file status ("ctime: 0:0"), and how many
// entries there are.
std::pair<int, int> entries_without_status(const fs::path& gitdir, const fs::path& folder) {
    const std::string listing =
        git_ok(folder, {"--git-dir", gitdir.string(), "--work-tree", folder.string(), "ls-files", "--debug"});
    int without = 0, all = 0;
    for (std::size_t at = listing.find("  ctime: "); at != std::string::npos; at = listing.find("  ctime: ", at + 1)) {
        ++all;
        if (listing.compare(at, 14, "  ctime: 0:0\n") == 0 || listing.compare(at, 13, "  ctime: 0:0 ") == 0) ++without;
    }
    return {without, all};
}

TEST(FolderIndexStatusE2E, ASnapshotAfterTheIndexLostItsFileStatusLeavesAnIndexWithStatus) {
    TempHome home;
    testing_support::record_current_account(home, "u1");
    const fs::path folder = home.root() / "project";
    for (int i = 0; i < FILE_COUNT; ++i)
        write_file(folder / ("d" + std::to_string(i / 50)) / ("f" + std::to_string(i) + ".txt"),
                   "file " + std::to_string(i) + "\n");
    AppProcess app(home, {{"GIT_CONFIG_NOSYSTEM", "1"}}, 60s);
    const std::string window = testing_support::open_project(app, folder);
    ASSERT_FALSE(window.empty());
    const auto snapshot = [&] {
        const CliResult done = app.run_cli(
            {"call", "--window", window, "snapshot_folder_to_main", json{{"path", fs::canonical(folder).string()}}.dump()},
            120s);
        ASSERT_EQ(done.code, 0) << done.out << done.err;
    };
    snapshot();
    const fs::path gitdir = testing_support::only_private_repository(home, "u1");
    ASSERT_FALSE(gitdir.empty());
    const std::vector<std::string> with_folder{"--git-dir", gitdir.string(), "--work-tree", folder.string()};

    struct Loss {
        const char* name;
        std::vector<std::string> git_args;  // empty: the index file removed
    };
    const Loss losses[] = {{"read-tree without -m", {"read-tree", "HEAD"}}, {"the index removed", {}}};
    for (const Loss& loss : losses) {
        SCOPED_TRACE(loss.name);
        if (loss.git_args.empty()) {
            fs::remove(gitdir / "index");
        } else {
            std::vector<std::string> args = with_folder;
            args.insert(args.end(), loss.git_args.begin(), loss.git_args.end());
            git_ok(folder, args);
        }

        snapshot();

        EXPECT_EQ(entries_without_status(gitdir, folder), std::make_pair(0, FILE_COUNT));
        std::vector<std::string> diff = with_folder;
        diff.insert(diff.end(), {"diff-files", "--name-only"});
        EXPECT_EQ(git_ok(folder, diff), "");
    }
}

}  // namespace folder_index_status_e2e_test
}  // namespace
