// The session commands through the built program on a start-up window that holds no state: each
// fails with the lookup's text (and its origin where the command tags one), malformed arguments are
// refused before anything runs, a cancel with nothing to cancel is no error, and a conflict
// proposal asked with no window state still reaches the sidecar for the default provider.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/app_process.h"
#include "support/fake_sidecar.h"
#include "support/temp_home.h"

namespace {
namespace session_lifecycle_e2e_test {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::AppProcess;
using testing_support::FakeSidecar;
using testing_support::TempHome;

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

TEST(SessionLifecycleE2E, CommandsOnAnEmptyWindowAnswerTheLookupsTexts) {
    TempHome home;
    testing_support::record_current_account(home, "u1");
    FakeSidecar fake;
    AppProcess app(home, fake.env());

    struct Row {
        const char* command;
        const char* args;
        int code;
        const char* answer;  // exact output for success; the start of the error text otherwise
    };
    const Row rows[] = {
        // The texts as a person reads them (the origin tags are the UI's to take off), and, for a
        // command with a session, what the client can tell: the window shows no folder.
        {"create_session", "{}", 1, "No working directory set"},
        {"save_session", R"({"sessionId":"s"})", 1, "No working directory\nwindow main shows no folder"},
        {"pull_main_into_session", R"({"sessionId":"s"})", 1, "No working directory\nwindow main shows no folder"},
        {"cancel_create_session", R"({"path":"/x"})", 0, "null"},
        {"save_session", R"({"sessionId":"s","deleteSession":"yes"})", 1, "invalid args `deleteSession`"},
        {"apply_conflict_resolution", R"({"sessionId":"s","resolutions":[["a"]]})", 1,
         "invalid args `resolutions`"},
        {"resolve_merge_conflict", R"({"files":[]})", 0, "null"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.command) + " " + row.args);
        auto result = app.run_cli({"call", row.command, row.args});
        EXPECT_EQ(result.code, row.code) << result.out << result.err;
        // A success's answer on standard output, an error's on standard error, each alone.
        const std::string answered = trimmed(row.code == 0 ? result.out : result.err);
        EXPECT_EQ(row.code == 0 ? result.err : result.out, "");
        if (row.code == 0) {
            EXPECT_EQ(answered, row.answer);
        } else {
            EXPECT_EQ(answered.substr(0, std::string(row.answer).size()), row.answer) << answered;
        }
    }

    // The proposal request went to the sidecar for the default provider, under the window's id.
    json request;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (request.is_null() && std::chrono::steady_clock::now() < deadline) {
        for (const std::string& line : fake.record_lines()) {
            const json parsed = json::parse(line);
            if (parsed.value("cmd", "") != "resolve_conflict") continue;
            EXPECT_TRUE(request.is_null()) << "a second resolve_conflict line: " << line;
            request = parsed;
        }
        if (request.is_null()) std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(request.is_null()) << "no resolve_conflict line";
    EXPECT_EQ(request.at("files"), json::array());
    EXPECT_EQ(request.at("id"), "main__resolve_conflict");
    EXPECT_EQ(request.at("provider"), "claude");
}

}  // namespace session_lifecycle_e2e_test
}  // namespace
