// A user's folder on a FUSE file system with no block device of its own stacked over an exFAT disk
// (the tests' passthrough over an exFAT image), through the built program (`tolvane call`): the
// user's same-size edits in place reach `main` with every file recorded as not executable, the
// Save that meets the session's edit of the same file answers a conflict (not a refusal to replace
// a file Tolvane has no copy of), and a restore of the fork's checkpoint meets no edit that is not
// there.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/app_process.h"
#include "support/chat_window.h"
#include "support/cli_call.h"
#include "support/files.h"
#include "support/stacked_folder.h"
#include "support/temp_home.h"
#include "support/tree_snapshot.h"

namespace {
namespace stacked_folder_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::AppProcess;
using testing_support::CliResult;
using testing_support::read_file;
using testing_support::TempHome;
using testing_support::write_file;

// Writes `text` over the start of `file` in place (same inode, no truncation), as an editor that
// saves in place does.
void edit_in_place(const fs::path& file, const std::string& text) {
    std::fstream edit(file, std::ios::binary | std::ios::in | std::ios::out);
    ASSERT_TRUE(edit.is_open()) << file;
    edit.write(text.data(), static_cast<std::streamsize>(text.size()));
}

TEST(StackedFolderE2e, EditsReachMainAndTheSaveAndTheRestoreMeetOnlyWhatIsThere) {
    TempHome home;
    std::string why;
    auto stacked = testing_support::StackedFolder::mount(home.root(), why);
    if (!stacked) GTEST_SKIP() << why;
    testing_support::record_current_account(home, "u1");
    const fs::path folder = stacked->root() / "project";
    write_file(folder / "a.txt", "AAAAAAAA");
    write_file(folder / "b.txt", "b\n");

    AppProcess app(home, {{"GIT_CONFIG_NOSYSTEM", "1"}}, 60s);
    const std::string window = testing_support::open_project(app, folder);
    ASSERT_FALSE(window.empty());
    const auto call = [&](const std::string& command, const json& args) {
        return app.run_cli({"call", "--window", window, command, args.dump()}, 300s);
    };
    const ordered_json created = testing_support::call_ok(app, window, "create_session", ordered_json::object(), 300s);
    const std::string session_id = created.value("id", "");
    const fs::path worktree = created.value("worktree_path", "");
    ASSERT_FALSE(session_id.empty()) << created.dump();
    const fs::path gitdir = testing_support::only_private_repository(home, "u1");
    ASSERT_FALSE(gitdir.empty());
    const auto in_repository = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--git-dir", gitdir.string()});
        return testing_support::git_ok(gitdir, args);
    };
    const std::string forked = in_repository({"rev-parse", "main"});

    for (const std::string text : {"CCCCCCCC", "EEEEEEEE"}) {
        SCOPED_TRACE(text);
        edit_in_place(folder / "a.txt", text);
        const CliResult snapped = call("snapshot_folder_to_main", {{"path", fs::canonical(folder).string()}});
        ASSERT_EQ(snapped.code, 0) << snapped.out << snapped.err;
        EXPECT_EQ(in_repository({"show", "main:a.txt"}), text);
    }
    EXPECT_NE(in_repository({"log", "--all", "--format=%H", "-SEEEEEEEE"}), "");
    EXPECT_EQ(in_repository({"ls-tree", "main"}).find("100755"), std::string::npos)
        << in_repository({"ls-tree", "main"});

    write_file(worktree / "a.txt", "DDDDDDDD");
    const CliResult saved = call("save_session", {{"sessionId", session_id}, {"deleteSession", false}});
    ASSERT_EQ(saved.code, 0) << saved.out << saved.err;
    const json conflict = json::parse(saved.out).value("conflict", json());
    ASSERT_TRUE(conflict.is_array() && conflict.size() == 1) << saved.out;
    EXPECT_EQ(conflict[0].value("path", ""), "a.txt");
    EXPECT_EQ(read_file(folder / "a.txt"), "EEEEEEEE");

    const CliResult restored =
        call("restore_checkpoint", {{"path", fs::canonical(folder).string()}, {"checkpointId", forked}});
    ASSERT_EQ(restored.code, 0) << restored.out << restored.err;
    EXPECT_EQ(read_file(folder / "a.txt"), "AAAAAAAA");
    EXPECT_EQ(read_file(folder / "b.txt"), "b\n");
    // The checkpoint holding the user's last text is off `main` now, as after every restore, and
    // still in its log.
    EXPECT_NE(in_repository({"log", "--all", "--reflog", "--format=%H", "-SEEEEEEEE"}), "");
}

}  // namespace stacked_folder_e2e_test
}  // namespace
