// A Save recorded in the workspace's activity end to end: a stored sign-in whose token carries the
// "desktop-activity-capture" flag, the built app, a session with one new file and its Save. The
// private repository's main branch gets the activity commit, the entry lands in the folder and
// every window hears `activity-capture-entries-committed` with the folder as `root`. With a chat
// in the session, the fake sidecar's model names the request and the entry is rewritten with it,
// while no log file holds a secret the command carried.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "keychain/keychain_fixture.h"
#include "keychain/signed_in_app.h"
#include "process/process.h"
#include "support/app_process.h"
#include "support/cli_call.h"
#include "support/fake_sidecar.h"
#include "support/files.h"
#include "support/installed_harness.h"
#include "support/poll.h"
#include "support/temp_home.h"

namespace {
namespace activity_capture_keychain_test {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::AppProcess;
using testing_support::FakeSidecar;
using testing_support::TempHome;
namespace fs = std::filesystem;

// The sign-in is stored for this id and `main_subject` looks below the folder of the same name, so
// both have to use this constant.
constexpr const char* ACCOUNT = "user_01";

using testing_support::call_ok;

using testing_support::window_on;

// The subject of main's newest commit in the account's one private repository.
std::string main_subject(const TempHome& home) {
    const fs::path workspaces = home.app_data() / "accounts" / ACCOUNT / "data/workspaces";
    // With an error code a missing folder gives an empty loop instead of an exception. The
    // function is polled while the app may not have created the folder yet, and then answers an
    // empty string.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(workspaces, ec)) {
        const fs::path gitdir = entry.path() / "git";
        // A workspace folder without a repository is passed over.
        if (!fs::exists(gitdir / "HEAD")) continue;
        auto log = process::run({.argv = {"git", "--git-dir", gitdir.string(), "log", "-1", "--format=%s", "main"}}, 30s);
        // git fails as long as main has no commit, and the search then goes on. The output keeps
        // its line feed, so callers compare only the beginning.
        if (log && log->status.success()) return log->out;
    }
    return {};
}

// Stores a sign-in of ACCOUNT whose token carries the activity flag; answers the access token.
std::string sign_in_with_the_flag(const TempHome& home) {
    // The claims say who signed in and which features are on. The expiry lies far ahead, so the
    // token does not run out during a test. A sign-in that fails gives an empty string.
    return keychain_testing::sign_in(home, ACCOUNT,
                                     {{"userId", ACCOUNT}, {"feature_flags", {"desktop-activity-capture"}}, {"exp", 4102444800}},
                                     "rt")
        .value_or("");
}

TEST(ActivityCaptureKeychain, ASaveIsCommittedIntoTheActivityAndAnnounced) {
    SKIP_OUTSIDE_KEYCHAIN_SESSION();
    TempHome home;
    // Has to come before the app starts, so that the app finds the account and its flag in the
    // keychain.
    sign_in_with_the_flag(home);
    const fs::path folder = home.root() / "Site";
    testing_support::write_file(folder / "index.md", "# Site\n");

    // Makes git ignore the machine's system-wide configuration, which could otherwise change how
    // the app's git commands behave.
    AppProcess app(home, {{"GIT_CONFIG_NOSYSTEM", "1"}});
    // Taken before the Save, because the event it causes is read from this client only after the
    // commit has been waited for.
    auto client = app.client();
    const auto opened = app.run_cli({"call", "open_project", json{{"folder", folder.string()}}.dump()}, 60s);
    ASSERT_EQ(opened.code, 0) << opened.out << opened.err;
    // The project opens in a window of its own, and the session commands below are addressed to
    // that window.
    const std::string window = window_on(app, "Site");
    ASSERT_FALSE(window.empty());
    const ordered_json created = call_ok(app, window, "create_session", ordered_json::object());
    const std::string session_id = created.value("id", "");
    const fs::path worktree = created.value("worktree_path", "");
    ASSERT_FALSE(session_id.empty()) << created.dump();
    // Written into the session's worktree and not into the project folder, so the Save has a
    // change to bring over.
    testing_support::write_file(worktree / "notes.md", "notes\n");
    call_ok(app, window, "save_session", ordered_json{{"sessionId", session_id}, {"deleteSession", false}});

    // The commit may land after `save_session` has answered, hence the polling. Only the start of
    // the subject is fixed, as the rest depends on the session.
    ASSERT_TRUE(testing_support::poll_until([&] { return main_subject(home).rfind("Activity: save of session ", 0) == 0; },
                                            60s))
        << main_subject(home);
    std::vector<fs::path> entries;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder / ".tolvane" / "activity", ec))
        if (entry.path().extension() == ".md") entries.push_back(entry.path());
    EXPECT_FALSE(entries.empty());
    bool heard = false;
    // Other events may arrive first and are skipped. Each wait is limited to 30 seconds, and
    // running out of messages ends the test instead of looping on.
    while (!heard) {
        auto message = client.next_message(30s);
        ASSERT_TRUE(message) << message.error();
        if ((*message).value("event", "") == "activity-capture-entries-committed") {
            // The folder is compared in canonical form, with symbolic links resolved, since the
            // temporary folder may be reached through one. Comparing the whole payload also rules
            // out extra keys.
            EXPECT_EQ((*message)["payload"], (json{{"root", fs::canonical(folder).string()}}));
            heard = true;
        }
    }
}

// The files of the folder's activity folder whose names start with `prefix`, read.
std::vector<std::string> activity_files(const fs::path& folder, const std::string& prefix) {
    std::vector<std::string> texts;
    // A folder that does not exist yet gives an empty list, which lets `answered` below poll from
    // the start.
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(folder / ".tolvane" / "activity", ec))
        if (item.path().filename().string().rfind(prefix, 0) == 0) texts.push_back(testing_support::read_file(item.path()));
    return texts;
}

TEST(ActivityCaptureKeychain, ASaveAfterAChatGetsTheRequestTheModelNamed) {
    SKIP_OUTSIDE_KEYCHAIN_SESSION();
    TempHome home;
    const std::string access = sign_in_with_the_flag(home);
    testing_support::install_claude_harness(home);
    FakeSidecar fake;
    // What the fake model will answer. The request points to its activity through the key `N1`, so
    // the two must match. The extra braces matter: they make a list holding one object, and with
    // one pair fewer the request itself would take the place of the list.
    const json answer = {
        {"requests", {{{"text", "Write the release notes"}, {"files", {"notes.md"}}, {"activity", "N1"}}}},
        {"activities",
         {{{"key", "N1"}, {"title", "Release notes"}, {"description", "The release gets its notes."},
           {"files", {"notes.md"}}}}},
        {"changes", {{{"path", "notes.md"}, {"summary", "Added the notes."}}}}};
    fake.set("summarizeActivity", json::array({{{"answer", answer}, {"model", "fake-sonnet"}}}));
    const fs::path folder = home.root() / "Site";
    testing_support::write_file(folder / "index.md", "# Site\n");

    // The sidecar's variables have to be in the app's environment at start, otherwise the app
    // would not use the fake.
    auto env = fake.env();
    env["GIT_CONFIG_NOSYSTEM"] = "1";
    AppProcess app(home, env);
    auto client = app.client();
    call_ok(app, "main", "set_working_directory", ordered_json{{"path", folder.string()}});
    const ordered_json created = call_ok(app, "main", "create_session", ordered_json::object());
    const std::string session_id = created.value("id", "");
    const fs::path worktree = created.value("worktree_path", "");
    ASSERT_FALSE(session_id.empty()) << created.dump();
    // Makes the new session the active one of the window. The window's state, read next, then has
    // to name this session and the conversation to chat in.
    call_ok(app, "main", "switch_session", ordered_json{{"sessionId", session_id}});
    const ordered_json init = call_ok(app, "main", "get_window_init", ordered_json::object());
    ASSERT_EQ(init["active_session_id"], session_id) << init.dump();
    // Checked first because converting a JSON null to a string throws.
    ASSERT_TRUE(init["active_conversation_id"].is_string()) << init.dump();
    const std::string conversation = init["active_conversation_id"];
    call_ok(app, "main", "send_chat_message",
            ordered_json{{"conversationId", conversation}, {"message", "@fake hello"}, {"provider", "claude"}});
    // The agent's turn ends before the Save, so the conversation names its provider.
    bool closed = false;
    while (!closed) {
        auto message = client.next_message(30s);
        ASSERT_TRUE(message) << message.error();
        // The payload is searched as text, so the check does not depend on where in it the marker
        // stands.
        closed = (*message).value("event", "") == "session-event" &&
                 (*message)["payload"].dump().find("turn_close") != std::string::npos;
    }
    testing_support::write_file(worktree / "notes.md", "notes\n");
    call_ok(app, "main", "save_session", ordered_json{{"sessionId", session_id}, {"deleteSession", false}});

    // The entry is first written without the model's answer and later rewritten, so waiting for
    // the file alone would read it too early. The line feeds around the marker make it match a
    // whole line.
    const auto answered = [&] {
        for (const auto& text : activity_files(folder, "20"))
            if (text.find("\nrequests_by: ai\n") != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(testing_support::poll_until(answered, 60s)) << testing_support::read_folder(folder / ".tolvane");
    const auto entries = activity_files(folder, "20");
    // Exactly one, because the rewrite must replace the first entry and not put a second beside
    // it.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0].find("\nrequests_model: claude (fake-sonnet)\n"), std::string::npos) << entries[0];
    EXPECT_NE(entries[0].find("- Write the release notes · notes.md\n"), std::string::npos) << entries[0];
    EXPECT_EQ(activity_files(folder, "activity-").size(), 1u);

    // What the command carried never reaches a log file.
    std::vector<std::string> secrets = {access};
    for (const std::string& line : fake.record_lines()) {
        // Parsed without exceptions: a line that is not JSON becomes a discarded value, which is
        // no object and is skipped by the next line.
        const json sent = json::parse(line, nullptr, false);
        if (!sent.is_object() || sent.value("cmd", "") != "summarize_activity") continue;
        // Every text inside the credential, whatever its shape.
        std::vector<json> pending = {sent["binding"].value("credential", json()), sent["localApiKey"]};
        while (!pending.empty()) {
            // Copied before the removal, which destroys the element.
            const json value = pending.back();
            pending.pop_back();
            // Empty strings are left out because `find` reports them at position 0 of any text,
            // which would fail the check below every time.
            if (value.is_string() && !value.get<std::string>().empty()) secrets.push_back(value);
            if (value.is_structured())
                for (const auto& inner : value) pending.push_back(inner);
        }
    }
    const std::string logs = testing_support::read_folder(home.app_data() / "logs");
    // Without any log text the search below would pass and prove nothing.
    EXPECT_FALSE(logs.empty());
    for (const auto& secret : secrets) EXPECT_EQ(logs.find(secret), std::string::npos);
}

}  // namespace activity_capture_keychain_test
}  // namespace
