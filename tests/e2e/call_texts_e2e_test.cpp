// What `tolvane call` prints, through the built program on a folder whose window works in a
// session: a mistyped key refused before anything is sent (and sent with --lenient), failures as
// a person reads them with the hint the client can add, and --json keeping the answer as the UI
// gets it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/app_process.h"
#include "support/cli_call.h"
#include "support/fake_sidecar.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace call_texts_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::AppProcess;
using testing_support::call_ok;
using testing_support::CliResult;
using testing_support::TempHome;

// The app on a folder holding `a.txt`, its window (`label`) in the session `session_id`.
class CallTextsE2e : public ::testing::Test {
protected:
    CallTextsE2e() {
        testing_support::record_current_account(home, "u1");
        testing_support::write_file(folder / "a.txt", "one\n");
        fs::create_directories(other);
        env["GIT_CONFIG_NOSYSTEM"] = "1";
    }

    void SetUp() override {
        app = std::make_unique<AppProcess>(home, env);
        label = open(folder);
        ASSERT_FALSE(label.empty());
        session_id = call_ok(*app, label, "create_session", {{"name", "Fix"}}).value("id", "");
        ASSERT_FALSE(session_id.empty());
        call_ok(*app, label, "switch_session", {{"sessionId", session_id}});
    }

    void TearDown() override {
        if (app) {
            EXPECT_EQ(app->terminate().code, 0);
        }
    }

    // The label of the window `path` opens in.
    std::string open(const fs::path& path) {
        const CliResult opened = app->run_cli({"call", "open_project", json{{"folder", path.string()}}.dump()}, 60s);
        EXPECT_EQ(opened.code, 0) << opened.out << opened.err;
        const CliResult windows = app->run_cli({"ui", "windows"});
        for (const json& window : json::parse(windows.out))
            if (window.value("title", "").starts_with(path.filename().string() + " —")) return window.value("label", "");
        ADD_FAILURE() << "no window shows " << path << ":\n" << windows.out;
        return {};
    }

    json active_session() const { return call_ok(*app, label, "get_window_init", json::object())["active_session_id"]; }

    CliResult run(const std::vector<std::string>& args) const { return app->run_cli(args, 120s); }

    TempHome home;
    testing_support::FakeSidecar fake;
    std::map<std::string, std::string> env = fake.env();
    fs::path folder = home.root() / "project";
    fs::path other = home.root() / "elsewhere";
    std::unique_ptr<AppProcess> app;
    std::string label, session_id;
};

TEST_F(CallTextsE2e, AMistypedKeyIsRefusedBeforeAnythingIsSentAndLenientSendsIt) {
    const CliResult refused = run({"call", "--window", label, "switch_session", R"({"session_id":"x"})"});
    EXPECT_EQ(refused.code, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "unknown key session_id for switch_session; did you mean sessionId?\n"
              "nothing was sent; --lenient sends the call as written\n");
    EXPECT_EQ(active_session(), session_id) << "the window left its session";

    // Sent as written, the call has no sessionId: the window goes back to its folder.
    const CliResult sent = run({"call", "--lenient", "--window", label, "switch_session", R"({"session_id":"x"})"});
    EXPECT_EQ(sent.code, 0) << sent.err;
    EXPECT_EQ(sent.err, "unknown key session_id for switch_session; did you mean sessionId?\n");
    EXPECT_TRUE(active_session().is_null());
}

TEST_F(CallTextsE2e, FailuresArePrintedAsAPersonReadsThemWithWhatTheClientCanTell) {
    const std::string other_label = open(other);
    const std::string missing = (home.root() / "gone").string();
    const std::string is_in = "session " + session_id + " is in window " + label + ": call with --window " + label;
    const std::string not_found = "\u201cgone\u201d can\u2019t be found. It may have been moved, renamed, or deleted.";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        // A user message loses its marker.
        {{"call", "open_project", json{{"folder", missing}}.dump()}, not_found + "\n"},
        // A Save from the wrong window: its origin tag goes, the window of the session is named.
        {{"call", "save_session", json{{"sessionId", session_id}, {"deleteSession", false}}.dump()},
         "No working directory\n" + is_in + "\n"},
        {{"call", "--window", other_label, "save_session", json{{"sessionId", session_id}, {"deleteSession", false}}.dump()},
         "Session not found\n" + is_in + "\n"},
        {{"call", "pull_main_into_session", json{{"sessionId", "session-nope"}}.dump()},
         "No working directory\nwindow main shows no folder\n"},
        // A session no window shows: nothing to add.
        {{"call", "--window", other_label, "save_session", json{{"sessionId", "session-nope"}}.dump()},
         "Session not found\n"},
        // A folder's name holding terminal controls: shown escaped, never sent to the terminal raw.
        {{"call", "open_project",
          json{{"folder", (home.root() / "gone\x1b]0;pwn\x07\x1b[31m\xc2\x9b\n!").string()}}.dump()},
         "\u201cgone\\u{1b}]0;pwn\\u{7}\\u{1b}[31m\\u{9b}\n!\u201d can\u2019t be found. It may have been moved, renamed, "
         "or deleted.\n"},
        // --json: the answer as the UI gets it, marker, tag and all, and no hint.
        {{"call", "--json", "open_project", json{{"folder", missing}}.dump()},
         "\"tolvane:user-message:" + not_found + "\"\n"},
        {{"call", "--json", "save_session", json{{"sessionId", session_id}, {"deleteSession", false}}.dump()},
         "\"[rs:sessions::save_session_inner] No working directory\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args.back());
        const CliResult ran = run(c.args);
        EXPECT_EQ(ran.code, 1) << ran.err;
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(ran.err, c.err);
    }
    // A success: a text plain, or as its JSON string; anything else the same either way.
    const std::string path = json{{"path", (folder / "a.txt").string()}}.dump();
    EXPECT_EQ(run({"call", "--window", label, "read_file_contents", path}).out, "one\n\n");
    EXPECT_EQ(run({"call", "--json", "--window", label, "read_file_contents", path}).out, "\"one\\n\"\n");
    const CliResult listed = run({"call", "--window", label, "--json", "list_sessions", "{}"});
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(listed.out, run({"call", "--window", label, "list_sessions", "{}"}).out);
}

}  // namespace call_texts_e2e_test
}  // namespace
