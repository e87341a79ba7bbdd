// A Save recorded in the workspace's activity end to end: a stored sign-in whose token carries the
// "desktop-activity-capture" flag, the built app, a session with one new file and its Save. The
// private repository's main branch gets the activity commit, the entry lands in the folder and
// every window hears `activity-capture-entries-committed` with the folder as `root`.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/fake_idp.h"
#include "keychain/keychain_fixture.h"
#include "process/process.h"
#include "support/app_process.h"
#include "support/cli_call.h"
#include "support/files.h"
#include "support/poll.h"
#include "support/temp_home.h"

namespace {
namespace activity_capture_keychain_test {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::AppProcess;
using testing_support::TempHome;
namespace fs = std::filesystem;

constexpr const char* ACCOUNT = "user_01";

using testing_support::call_ok;

// The label of the window that shows `name`.
std::string window_on(const AppProcess& app, const std::string& name) {
    const auto dump = app.run_cli({"ui", "windows"});
    for (const json& window : json::parse(dump.out))
        if (window.value("title", "") == name + " — Tolvane Desktop") return window.value("label", "");
    return {};
}

// The subject of main's newest commit in the account's one private repository.
std::string main_subject(const TempHome& home) {
    const fs::path workspaces = home.app_data() / "accounts" / ACCOUNT / "data/workspaces";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(workspaces, ec)) {
        const fs::path gitdir = entry.path() / "git";
        if (!fs::exists(gitdir / "HEAD")) continue;
        auto log = process::run({.argv = {"git", "--git-dir", gitdir.string(), "log", "-1", "--format=%s", "main"}}, 30s);
        if (log && log->status.success()) return log->out;
    }
    return {};
}

TEST(ActivityCaptureKeychain, ASaveIsCommittedIntoTheActivityAndAnnounced) {
    SKIP_OUTSIDE_KEYCHAIN_SESSION();
    TempHome home;
    testing_support::record_current_account(home, ACCOUNT);
    const std::string access = testing_support::FakeIdp::make_token(
        {{"userId", ACCOUNT}, {"feature_flags", {"desktop-activity-capture"}}, {"exp", 4102444800}});
    const std::string session = json{{"access_token", access}, {"refresh_token", "rt"}}.dump();
    const auto stored = keychain_testing::secret_tool(
        {"store", "--label=s", "service", "com.tolvane.desktop", "account", std::string(ACCOUNT) + ":workos-session"},
        session);
    ASSERT_EQ(stored.status.code, 0) << stored.err;
    const fs::path folder = home.root() / "Site";
    testing_support::write_file(folder / "index.md", "# Site\n");

    AppProcess app(home, {{"GIT_CONFIG_NOSYSTEM", "1"}});
    auto client = app.client();
    const auto opened = app.run_cli({"call", "open_project", json{{"folder", folder.string()}}.dump()}, 60s);
    ASSERT_EQ(opened.code, 0) << opened.out << opened.err;
    const std::string window = window_on(app, "Site");
    ASSERT_FALSE(window.empty());
    const ordered_json created = call_ok(app, window, "create_session", ordered_json::object());
    const std::string session_id = created.value("id", "");
    const fs::path worktree = created.value("worktree_path", "");
    ASSERT_FALSE(session_id.empty()) << created.dump();
    testing_support::write_file(worktree / "notes.md", "notes\n");
    call_ok(app, window, "save_session", ordered_json{{"sessionId", session_id}, {"deleteSession", false}});

    ASSERT_TRUE(testing_support::poll_until([&] { return main_subject(home).rfind("Activity: save of session ", 0) == 0; },
                                            60s))
        << main_subject(home);
    std::vector<fs::path> entries;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder / ".tolvane" / "activity", ec))
        if (entry.path().extension() == ".md") entries.push_back(entry.path());
    EXPECT_FALSE(entries.empty());
    bool heard = false;
    while (!heard) {
        auto message = client.next_message(30s);
        ASSERT_TRUE(message) << message.error();
        if ((*message).value("event", "") == "activity-capture-entries-committed") {
            EXPECT_EQ((*message)["payload"], (json{{"root", fs::canonical(folder).string()}}));
            heard = true;
        }
    }
}

}  // namespace activity_capture_keychain_test
}  // namespace
