// The whole road of a user through the built app, with real git and the fake sidecar: a folder
// that is its own git clone (thousands of files, an ignore file with an ignored build folder, a
// symbolic link, an executable script, names with spaces and non-ASCII letters) is opened, gets a
// session, is changed in the session, checkpointed and saved back; the folder then equals the
// worktree, its own `.git` and build folder are untouched and the private repository is sound. A
// change made outside the app comes into the session by a Pull, and after SIGTERM and a new start
// the window is back on the folder with its session.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "process/process.h"
#include "support/app_process.h"
#include "support/chat_window.h"
#include "support/cli_call.h"
#include "support/fake_sidecar.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "support/tree_snapshot.h"

namespace {
namespace workspace_road_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::AppProcess;
using testing_support::CliResult;
using testing_support::FakeSidecar;
using testing_support::git_ok;
using testing_support::read_file;
using testing_support::TempHome;
using testing_support::write_file;

constexpr const char* ACCOUNT = "u1";
constexpr int FILE_COUNT = 3000;
constexpr const char* FOLDER_NAME = "Mon projet ünï";

// "src/d07/f0712.txt": a hundred files per sub-folder.
std::string tracked_file(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "src/d%02d/f%04d.txt", i / 100, i);
    return name;
}

// The repository the folder is cloned from: FILE_COUNT small text files, an ignore file, a
// symbolic link, an executable script and a note whose name has spaces and non-ASCII letters.
void make_origin(const fs::path& origin) {
    fs::create_directories(origin);
    for (int i = 0; i < FILE_COUNT; ++i) write_file(origin / tracked_file(i), "file " + std::to_string(i) + "\n");
    write_file(origin / ".gitignore", "build/\n");
    write_file(origin / "README.md", "# Road\n");
    write_file(origin / "scripts" / "run.sh", "#!/bin/sh\necho run\n");
    fs::permissions(origin / "scripts" / "run.sh", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
    write_file(origin / "docs" / "Notes d’été ü.md", "été\n");
    fs::create_symlink("Notes d’été ü.md", origin / "docs" / "latest.md");
    git_ok(origin, {"init", "-q"});
    git_ok(origin, {"add", "-A"});
    git_ok(origin, {"commit", "-q", "-m", "Initial"});
}

bool is_executable(const fs::path& file) {
    struct stat st{};
    return ::stat(file.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

using testing_support::call_ok;

using testing_support::window_on;

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

TEST(WorkspaceRoadE2e, OpenSessionCheckpointSavePullAndRestartOnARealClone) {
    TempHome home;
    testing_support::record_current_account(home, ACCOUNT);
    FakeSidecar fake;
    const fs::path origin = home.root() / "origin";
    make_origin(origin);
    const fs::path folder = home.root() / "projects" / FOLDER_NAME;
    fs::create_directories(folder.parent_path());
    git_ok(folder.parent_path(), {"clone", "-q", origin.string(), folder.string()});
    write_file(folder / "build" / "out.o", std::string("\x7f" "ELF\0\1\2", 7));
    write_file(folder / "build" / "cache" / "state.txt", "cached\n");
    ASSERT_EQ(git_ok(folder, {"status", "--porcelain"}), "");
    ASSERT_TRUE(is_executable(folder / "scripts" / "run.sh"));
    const auto own_git_before = testing_support::tree_snapshot(folder / ".git");
    const auto build_before = testing_support::tree_snapshot(folder / "build");
    const std::string canonical = fs::canonical(folder).string();

    auto env = fake.env();
    env["GIT_CONFIG_NOSYSTEM"] = "1";
    std::string session_id, worktree, active_before;
    {
        AppProcess app(home, env);
        const CliResult opened = app.run_cli({"call", "open_project", json{{"folder", folder.string()}}.dump()}, 60s);
        ASSERT_EQ(opened.code, 0) << opened.out << opened.err;
        EXPECT_EQ(opened.out, "null\n");
        const std::string window = window_on(app, FOLDER_NAME);
        ASSERT_FALSE(window.empty());

        const ordered_json created = call_ok(app, window, "create_session", ordered_json::object());
        ASSERT_TRUE(created.is_object()) << created.dump();
        session_id = created.value("id", "");
        worktree = created.value("worktree_path", "");
        ASSERT_FALSE(session_id.empty()) << created.dump();
        ASSERT_TRUE(fs::is_directory(worktree)) << created.dump();
        // The UI moves the window into the new session, as a user who works in it sees it.
        const ordered_json entered = call_ok(app, window, "switch_session", {{"sessionId", session_id}});
        EXPECT_EQ(entered["folder"], worktree) << entered.dump();
        EXPECT_EQ(entered["active_session_id"], session_id) << entered.dump();
        const fs::path tree(worktree);
        EXPECT_EQ(read_file(tree / tracked_file(1234)), "file 1234\n");

        // Twenty changed, five deleted, five added (one binary, one in a new sub-folder), one made
        // executable.
        for (int i = 0; i < 20; ++i) testing_support::append_file(tree / tracked_file(i * 7), "changed\n");
        for (int i = 0; i < 5; ++i) fs::remove(tree / tracked_file(500 + i));
        std::string binary;
        for (int b = 0; b < 256; ++b) binary.push_back(static_cast<char>(b));
        write_file(tree / "assets" / "blob.bin", binary);
        write_file(tree / "feature" / "deep" / "new file ü.txt", "new\n");
        for (int i = 0; i < 3; ++i) write_file(tree / "src" / "d00" / ("added" + std::to_string(i) + ".txt"), "added\n");
        fs::permissions(tree / tracked_file(900), fs::perms::owner_exec, fs::perm_options::add);

        const ordered_json checkpoint = call_ok(
            app, window, "create_checkpoint",
            {{"path", worktree}, {"modifiedFiles", ordered_json::array()}, {"message", "Road checkpoint"}});
        ASSERT_TRUE(checkpoint.contains("checkpoint") && checkpoint["checkpoint"].is_object()) << checkpoint.dump();
        EXPECT_EQ(checkpoint["over_budget"], false);
        EXPECT_EQ(checkpoint["checkpoint"]["message"], "Road checkpoint");
        EXPECT_EQ(checkpoint["checkpoint"]["changes"].dump(), R"({"created":5,"modified":21,"deleted":5})");

        const ordered_json listed = call_ok(app, window, "list_checkpoints", {{"path", worktree}});
        ASSERT_TRUE(listed.is_array() && !listed.empty()) << listed.dump();
        EXPECT_EQ(listed[0]["id"], checkpoint["checkpoint"]["id"]) << listed.dump();
        EXPECT_EQ(listed[0]["message"], "Road checkpoint");

        const ordered_json saved =
            call_ok(app, window, "save_session", {{"sessionId", session_id}, {"deleteSession", false}});
        EXPECT_EQ(saved["session_deleted"], false) << saved.dump();
        EXPECT_TRUE(saved["conflict"].is_null()) << saved.dump();

        // The folder now holds what the session holds; only its ignored build folder is its own.
        const auto diff = process::run(
            process::Options{.argv = {"diff", "-r", "-x", ".git", folder.string(), worktree}}, 120s);
        ASSERT_TRUE(diff.ok()) << diff.error();
        EXPECT_EQ(diff->out, "Only in " + folder.string() + ": build\n") << diff->err;
        EXPECT_TRUE(is_executable(folder / tracked_file(900)));
        EXPECT_TRUE(is_executable(folder / "scripts" / "run.sh"));
        EXPECT_EQ(fs::read_symlink(folder / "docs" / "latest.md"), "Notes d’été ü.md");
        EXPECT_FALSE(fs::exists(folder / tracked_file(502)));
        EXPECT_EQ(read_file(folder / "assets" / "blob.bin"), binary);
        EXPECT_EQ(joined(testing_support::tree_differences(own_git_before, testing_support::tree_snapshot(folder / ".git"))),
                  "");
        EXPECT_EQ(joined(testing_support::tree_differences(build_before, testing_support::tree_snapshot(folder / "build"))),
                  "");
        const fs::path gitdir = testing_support::only_private_repository(home, ACCOUNT);
        const auto fsck = testing_support::run_git(home.root(), {"--git-dir", gitdir.string(), "fsck", "--full", "--no-dangling"});
        EXPECT_EQ(fsck.code, 0) << fsck.out << fsck.err;
        EXPECT_EQ(fsck.out, "") << fsck.err;

        // A change made outside the app reaches the session as the UI brings it: the folder's
        // snapshot onto `main`, then a Pull.
        write_file(folder / "README.md", "# Road\nEdited outside the app\n");
        const CliResult snapshot = app.run_cli(
            {"call", "--window", window, "snapshot_folder_to_main", json{{"path", canonical}}.dump()}, 120s);
        EXPECT_EQ(snapshot.code, 0) << snapshot.out << snapshot.err;
        EXPECT_EQ(snapshot.out, "true\n") << snapshot.err;
        const CliResult pulled = app.run_cli(
            {"call", "--window", window, "pull_main_into_session", json{{"sessionId", session_id}}.dump()}, 120s);
        EXPECT_EQ(pulled.code, 0) << pulled.err;
        EXPECT_EQ(pulled.out, "{\"conflict\":null,\"home_moved\":false}\n") << pulled.err;
        EXPECT_EQ(read_file(tree / "README.md"), "# Road\nEdited outside the app\n");
        EXPECT_EQ(read_file(tree / tracked_file(7)), "file 7\nchanged\n");

        const ordered_json init = call_ok(app, window, "get_window_init", ordered_json::object());
        active_before = init["active_session_id"].is_string() ? init["active_session_id"].get<std::string>() : "";
        // A Save that keeps the session leaves the window in it.
        EXPECT_EQ(active_before, session_id) << init.dump();
        EXPECT_EQ(app.terminate().code, 0);
    }

    AppProcess again(home, env);
    const std::string window = window_on(again, FOLDER_NAME);
    ASSERT_FALSE(window.empty());
    const ordered_json init = call_ok(again, window, "get_window_init", ordered_json::object());
    EXPECT_EQ(init["home_folder"], canonical) << init.dump();
    EXPECT_EQ(init["folder"], worktree) << init.dump();
    EXPECT_EQ(init["active_session_id"].is_string() ? init["active_session_id"].get<std::string>() : "", active_before)
        << init.dump();
    const ordered_json sessions = call_ok(again, window, "list_sessions", ordered_json::object());
    ASSERT_TRUE(sessions.is_array()) << sessions.dump();
    std::vector<std::string> listed_ids;
    for (const auto& session : sessions) listed_ids.push_back(session.value("id", "") + " " + session.value("worktree_path", ""));
    EXPECT_EQ(listed_ids, std::vector<std::string>{session_id + " " + worktree}) << sessions.dump();
}

}  // namespace workspace_road_e2e_test
}  // namespace
