// The History through the built program: a fresh folder gets its private repository and an empty
// History; a Save recorded on `main` shows as a saved "save" row; a repository of many packs is
// repacked at the quiet moment after a History call, which then answers the same.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/poll.h"

#include "process/process.h"
#include "support/app_process.h"
#include "support/chat_window.h"
#include "support/temp_home.h"
#include "support/tree_snapshot.h"

namespace {
namespace checkpoint_history_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::AppProcess;
using testing_support::git_ok;
using testing_support::TempHome;


TEST(CheckpointHistoryE2E, AFreshFolderGetsItsRepositoryAndASaveOnMainShowsAsASavedRow) {
    TempHome home;
    testing_support::record_current_account(home, "u1");
    const fs::path folder = home.root() / "project";
    fs::create_directories(folder);
    AppProcess app(home, {{"GIT_CONFIG_NOSYSTEM", "1"}});
    const std::string args = json{{"path", folder.string()}}.dump();

    auto fresh = app.run_cli({"call", "list_checkpoints", args});
    ASSERT_EQ(fresh.code, 0) << fresh.out << fresh.err;
    EXPECT_EQ(json::parse(fresh.out), json::array());
    const fs::path gitdir = testing_support::only_private_repository(home, "u1");
    ASSERT_FALSE(gitdir.empty());
    EXPECT_EQ(git_ok(gitdir, {"--git-dir", gitdir.string(), "log", "main", "--format=%s"}), "Initial commit");

    const std::string tree = git_ok(gitdir, {"--git-dir", gitdir.string(), "rev-parse", "main^{tree}"});
    const std::string save =
        git_ok(gitdir, {"--git-dir", gitdir.string(), "commit-tree", tree, "-p", "main", "-m", "Saved session: demo"});
    git_ok(gitdir, {"--git-dir", gitdir.string(), "update-ref", "refs/heads/main", save});

    auto listed = app.run_cli({"call", "list_checkpoints", args});
    ASSERT_EQ(listed.code, 0) << listed.out << listed.err;
    const json rows = json::parse(listed.out);
    ASSERT_EQ(rows.size(), 1u) << listed.out;
    EXPECT_EQ(rows[0]["id"], save.substr(0, 8));
    EXPECT_EQ(rows[0]["message"], "Saved session: demo");
    EXPECT_EQ(rows[0]["kind"], "save");
    EXPECT_EQ(rows[0]["is_saved"], true);
}

std::size_t packs_in(const fs::path& gitdir) {
    std::size_t packs = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(gitdir / "objects" / "pack", ec))
        if (entry.path().extension() == ".pack") ++packs;
    return packs;
}

TEST(CheckpointHistoryE2E, ARepositoryOfSixtyPacksIsRepackedAtTheQuietMomentAfterAHistoryCall) {
    TempHome home;
    testing_support::record_current_account(home, "u1");
    const fs::path folder = home.root() / "project";
    fs::create_directories(folder);
    // The quiet moment shortened from 10 s, so the test need not wait that long.
    AppProcess app(home, {{"GIT_CONFIG_NOSYSTEM", "1"}, {"TOLVANE_UPKEEP_QUIET_MS", "300"}});
    const std::string args = json{{"path", folder.string()}}.dump();
    auto fresh = app.run_cli({"call", "list_checkpoints", args});
    ASSERT_EQ(fresh.code, 0) << fresh.out << fresh.err;
    const fs::path gitdir = testing_support::only_private_repository(home, "u1");
    ASSERT_FALSE(gitdir.empty());
    // The quiet moment after the creation must be over before the packs below are written: one
    // that came while they were written found 51 to 59 of them on a quick machine and repacked
    // those, leaving too few for the History call's to repack. Every quiet moment's look removes
    // a temporary object file no writer owns that is older than an hour; one planted now and a
    // call after it (whose quiet moment comes after the planting) tell, once it is gone, that the
    // look came and went.
    const fs::path abandoned = gitdir / "objects" / "tmp_obj_left_by_a_killed_writer";
    std::ofstream(abandoned) << "bytes";
    fs::last_write_time(abandoned, fs::file_time_type::clock::now() - std::chrono::hours(2));
    auto planted = app.run_cli({"call", "list_checkpoints", args});
    ASSERT_EQ(planted.code, 0) << planted.out << planted.err;
    ASSERT_TRUE(testing_support::poll_until([&] { return !fs::exists(abandoned); }, std::chrono::seconds(60)));
    // 60 snapshots of the folder on `main`, each written into a pack of its own as a turn would.
    for (int i = 0; i < 60; ++i) {
        const std::string message = "Turn " + std::to_string(i);
        const std::string content = "version " + std::to_string(i) + "\n";
        const std::string stream = "commit refs/heads/main\ncommitter Test <test@example.invalid> " +
                                   std::to_string(1'700'000'000 + i) + " +0000\ndata " +
                                   std::to_string(message.size()) + "\n" + message + "\nfrom refs/heads/main^0\nM 100644 inline f" +
                                   std::to_string(i) + ".txt\ndata " + std::to_string(content.size()) + "\n" + content +
                                   "\n";
        process::Options import{.argv = {"git", "--git-dir", gitdir.string(), "-c", "fastimport.unpackLimit=0",
                                         "fast-import", "--quiet"}};
        import.stdin_mode = process::Stdio::pipe;
        auto imported = process::run(std::move(import), std::nullopt, stream);
        ASSERT_TRUE(imported.ok() && imported->status.success()) << (imported.ok() ? imported->err : imported.error());
    }
    auto before = app.run_cli({"call", "list_checkpoints", args});
    ASSERT_EQ(before.code, 0) << before.out << before.err;
    const json rows = json::parse(before.out);
    ASSERT_EQ(rows.size(), 60u) << before.out;

    EXPECT_TRUE(testing_support::poll_until([&] { return packs_in(gitdir) <= 1; }, std::chrono::seconds(60)))
        << packs_in(gitdir) << " packs left";
    auto after = app.run_cli({"call", "list_checkpoints", args});
    ASSERT_EQ(after.code, 0) << after.out << after.err;
    EXPECT_EQ(json::parse(after.out), rows);
    auto fsck = process::run(process::Options{.argv = {"git", "--git-dir", gitdir.string(), "fsck", "--no-progress"}});
    ASSERT_TRUE(fsck.ok());
    EXPECT_TRUE(fsck->status.success()) << fsck->out << fsck->err;
}

}  // namespace checkpoint_history_test
}  // namespace
