// Snapshots through the built program: a folder holding a chain of folders 100 deep and a file
// with CRLF line ends under a `.gitattributes` that asks for conversion gets its change status,
// and the snapshot behind it holds the file's bytes unchanged and leaves the deep folder out.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "process/process.h"
#include "support/app_process.h"
#include "support/chat_window.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace checkpoint_snapshot_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::AppProcess;
using testing_support::TempHome;
using testing_support::write_file;

// `git` run for its exact output (nothing trimmed); empty with a test failure when it fails.
std::string git_bytes(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = process::run(process::Options{.argv = argv});
    EXPECT_TRUE(run.ok() && run->status.success()) << (run.ok() ? run->err : run.error());
    return run.ok() ? run->out : std::string();
}

TEST(CheckpointSnapshotE2E, ADeepChainAndConvertibleLineEndsStillGiveAStatusAndTheBytesAsTheyAre) {
    TempHome home;
    testing_support::record_current_account(home, "u1");
    const fs::path folder = home.root() / "project";
    std::string deep;
    for (int i = 0; i < 100; ++i) deep += (i ? "/" : "") + std::string("d");
    write_file(folder / deep / "lost.txt", "too deep\n");
    write_file(folder / ".gitattributes", "*.txt text eol=lf\n");
    const std::string crlf = "one\r\ntwo\r\n";
    write_file(folder / "crlf.txt", crlf);
    AppProcess app(home, {{"GIT_CONFIG_NOSYSTEM", "1"}});

    auto status = app.run_cli({"call", "session_change_status", json{{"path", folder.string()}}.dump()});
    ASSERT_EQ(status.code, 0) << status.out << status.err;
    EXPECT_TRUE(json::parse(status.out).contains("session_work")) << status.out;

    const fs::path gitdir = testing_support::only_private_repository(home, "u1");
    ASSERT_FALSE(gitdir.empty());
    EXPECT_EQ(git_bytes({"--git-dir", gitdir.string(), "--work-tree", folder.string(), "cat-file", "blob", ":crlf.txt"}), crlf);
    EXPECT_EQ(git_bytes({"--git-dir", gitdir.string(), "--work-tree", folder.string(), "ls-files", "--", "d"}), "");
}

}  // namespace checkpoint_snapshot_test
}  // namespace
