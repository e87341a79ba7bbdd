// What the built program answers as kept is there after a new start: a workspace record cut short
// keeps the folder's session, which the private folder still holds.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/app_process.h"
#include "support/cli_call.h"
#include "support/fake_sidecar.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "tolvane_git/project_hash.h"

namespace {
namespace kept_state_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::AppProcess;
using testing_support::call_ok;
using testing_support::CliResult;
using testing_support::FakeSidecar;
using testing_support::TempHome;

constexpr const char* ACCOUNT = "u1";

// The label of the window on `folder`; empty when there is none.
std::string window_on(const AppProcess& app, const fs::path& folder) {
    const CliResult dump = app.run_cli({"ui", "windows"});
    EXPECT_EQ(dump.code, 0) << dump.out << dump.err;
    for (const json& window : json::parse(dump.out))
        if (window.value("title", "") == folder.filename().string() + " — Tolvane Desktop")
            return window.value("label", "");
    return {};
}

// A workspace record cut to half its bytes (a full disk, a crash, a sync tool): the restart
// rebuilds it with the session the private folder holds, under its name, so the session and the
// work in it stay in the app.
TEST(CutShortRecord, TheSessionThePrivateFolderHoldsComesBack) {
    TempHome home;
    testing_support::record_current_account(home, ACCOUNT);
    FakeSidecar fake;
    const fs::path folder = home.root() / "project";
    testing_support::write_file(folder / "README.md", "# Project\n");
    auto env = fake.env();
    env["GIT_CONFIG_NOSYSTEM"] = "1";
    const std::string canonical = fs::canonical(folder).string();
    const fs::path record = home.app_data() / "accounts" / ACCOUNT / "data" / "workspaces" /
                            tolvane_git::project_hash_str(canonical) / "workspace.json";

    std::string session_id, worktree;
    {
        AppProcess app(home, env);
        const CliResult opened = app.run_cli({"call", "open_project", json{{"folder", folder.string()}}.dump()}, 60s);
        ASSERT_EQ(opened.code, 0) << opened.out << opened.err;
        const std::string window = window_on(app, folder);
        ASSERT_FALSE(window.empty());
        const ordered_json created =
            call_ok(app, window, "create_session", ordered_json{{"name", "Login fixes"}});
        session_id = created.value("id", "");
        worktree = created.value("worktree_path", "");
        ASSERT_FALSE(session_id.empty()) << created.dump();
        testing_support::write_file(fs::path(worktree) / "work.txt", "unsaved work\n");
        EXPECT_EQ(app.terminate().code, 0);
    }
    const std::string text = testing_support::read_file(record);
    ASSERT_NE(text.find(session_id), std::string::npos) << text;
    testing_support::write_file(record, text.substr(0, text.size() / 2));

    AppProcess again(home, env);
    const std::string window = window_on(again, folder);
    ASSERT_FALSE(window.empty());
    const ordered_json sessions = call_ok(again, window, "list_sessions", ordered_json::object());
    ASSERT_TRUE(sessions.is_array()) << sessions.dump();
    ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
    EXPECT_EQ(sessions[0].value("id", ""), session_id);
    EXPECT_EQ(sessions[0].value("name", ""), "Login fixes");
    EXPECT_EQ(sessions[0].value("worktree_path", ""), worktree);
    const ordered_json init = call_ok(again, window, "get_window_init", ordered_json::object());
    ASSERT_EQ(init["sessions"].size(), 1u) << init.dump();
    EXPECT_EQ(init["sessions"][0].value("id", ""), session_id);
    EXPECT_EQ(testing_support::read_file(fs::path(worktree) / "work.txt"), "unsaved work\n");
    EXPECT_TRUE(fs::exists(record.string() + ".unreadable") || testing_support::read_file(record) != text)
        << "the cut-short record is set aside by the next save";
}

}  // namespace kept_state_e2e_test
}  // namespace
