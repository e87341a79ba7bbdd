// The chat send through the real dispatcher and the fake sidecar: the lines the sidecar receives
// and their order, the query line's keys and values, the timing line, the refusals that leave no
// trace, the failures recorded as failed turns, secrets kept out of the log, and the wait for the
// conversation's checkpoint.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "credentials/credentials.h"
#include "memory/query.h"
#include "send_chat_message/send_fixture.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "logging/logging.h"
#include "support/forged_value.h"
#include "support/hook_override.h"

namespace {
namespace send_chat_message_test {

using nlohmann::json;
using send_testing::SendTest;
using testing_support::SidecarHarness;

const std::string C = SidecarHarness::C;

// The keys of a JSON object's text in the order they are written.
std::vector<std::string> keys_in_order(const std::string& text) {
    const nlohmann::ordered_json value = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    return keys;
}

std::vector<std::string> event_names(const std::vector<testing_support::WindowEvent>& events) {
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.value.value("event", "?"));
    return names;
}

// The records of the conversation's log after its header.
std::vector<json> turn_records(const SidecarHarness& h) {
    std::vector<json> out;
    for (auto& r : h.log_records()) {
        if (r.value("t", "") != "sess") out.push_back(std::move(r));
    }
    return out;
}

TEST_F(SendTest, FirstSendTellsThePreferencesAndTheProgramThenWritesTheWholeQueryLine) {
    auto answer = send("@fake hello");
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_TRUE(answer.value.is_null());

    const auto lines = recorded(3).lines;
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(json::parse(lines[0])["cmd"], "set_preferences");
    EXPECT_EQ(lines[1], R"({"bin":")" + h.home().data_home().string() +
                            R"(/com.tolvane.desktop/machine/agents/claude-code/runtime/bin/claude","cmd":"set_bin","provider":"claude"})");

    const std::vector<std::string> keys = {
        "activityEntries", "attachments",   "attachmentsDir",  "binding",     "cmd",          "contextSnapshot",
        "contextWindow",   "id",            "localApiKey",     "localBaseUrl", "localModelId", "model",
        "permissionMode",  "prompt",        "provider",        "referencedFolders", "sandboxEnabled", "sessionId",
        "skillSources",    "tolvaneGitdir", "workingDir",      "workspaceDir"};
    EXPECT_EQ(keys_in_order(lines[2]), keys);
    const json q = json::parse(lines[2]);
    EXPECT_EQ(q["cmd"], "query");
    EXPECT_EQ(q["id"], query_id(1));
    EXPECT_EQ(q["prompt"], "@fake hello");
    EXPECT_EQ(q["provider"], "claude");
    for (const char* key : {"localApiKey", "localBaseUrl", "localModelId", "contextWindow", "sessionId", "model",
                            "skillSources"})
        EXPECT_TRUE(q[key].is_null()) << key;
    EXPECT_EQ(q["permissionMode"], "bypassPermissions");
    EXPECT_EQ(q["sandboxEnabled"], true);
    EXPECT_EQ(q["activityEntries"], false);
    EXPECT_EQ(q["contextSnapshot"], "");
    EXPECT_EQ(q["attachments"], json::array());
    EXPECT_FALSE(q["attachmentsDir"].get<std::string>().empty());
    EXPECT_EQ(q["referencedFolders"], json::array());
    EXPECT_EQ(q["binding"], (json{{"access", "anthropic-subscription"}, {"credential", nullptr}, {"harness", "claude-code"}}));
    EXPECT_EQ(q["workingDir"], h.workspace().string());
    EXPECT_EQ(q["workspaceDir"], h.workspace().string());
    EXPECT_TRUE(q["tolvaneGitdir"].is_string());

    // One timing line, with the seven laps in order and the total.
    const auto timing = h.log_lines_with("[send-timing]");
    ASSERT_EQ(timing.size(), 1u);
    const std::regex laps("\\[send-timing\\] query=" + query_id(1) +
                          " setup=\\d+ms session_check=\\d+ms attachments=\\d+ms record=\\d+ms provider=\\d+ms "
                          "checkpoint=\\d+ms handoff=\\d+ms total=\\d+ms");
    EXPECT_TRUE(std::regex_match(timing[0].message, laps)) << timing[0].message;
    EXPECT_EQ(count_logs("[session-routing] send tab=" + C + " query=" + query_id(1) +
                         " resume_session=None context=home provider=claude dir=" + h.workspace().string()),
              1u);

    // The second send resumes the harness session the first turn reported, and the program
    // path is not told twice to the same sidecar.
    ASSERT_TRUE(wait_turn_close(query_id(1)));
    answer = send("@fake hello");
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    ASSERT_TRUE(wait_recorded("query", query_id(2)));
    const auto all = recorded();
    EXPECT_EQ(all.with_cmd("set_bin").size(), 1u);
    EXPECT_EQ(all.with_cmd("set_preferences").size(), 1u);
    const auto queries = all.with_cmd("query");
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(queries[1]["id"], query_id(2));
    EXPECT_EQ(queries[1]["sessionId"], "fake-session-1");
    EXPECT_EQ(count_logs("resume_session=Some(\"fake-session-1\")"), 1u);
    EXPECT_EQ(count_logs("contract:"), 0u) << "the fake found a line that breaks the command line contract";
}

// The harness session the sidecar reported and the folder's name reach the routing line as safe
// values: neither can start a line of its own.
TEST_F(SendTest, TheRoutingLineShowsTheReportedSessionAndTheFolderAsSafeValues) {
    using testing_support::FORGED;
    const auto folder = h.home().root() / ("denied\n" + testing_support::FORGED_LINE + std::string(100, 'x'));
    std::filesystem::create_directories(folder);
    tolvane::managed::get<tolvane::AppState>().windows.with([&](auto& windows) {
        auto& window = windows.at("w1");
        window.workspace_folder = folder.string();
        window.conversation_mut(C)->provider_sessions["claude"] = FORGED;
    });
    auto answer = send("@fake hello");
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    ASSERT_TRUE(wait_recorded("query", query_id(1)));
    std::vector<std::string> routed;
    for (const auto& line : h.log_lines_with("[session-routing] send ")) routed.push_back(line.message);
    ASSERT_EQ(routed.size(), 1u) << ::testing::PrintToString(routed);
    EXPECT_EQ(routed[0], "[session-routing] send tab=" + C + " query=" + query_id(1) + " resume_session=Some(\"" +
                             logging::outside_value(FORGED) + "\") context=home provider=claude dir=" +
                             logging::outside_value(folder.string()));
    EXPECT_TRUE(testing_support::shows_forged_safely(routed[0]));
}

TEST_F(SendTest, TheUsersArgumentsArePassedThroughAndEffortOnlyWhenGiven) {
    auto answer = send("", json{{"permissionMode", "plan"},
                                {"model", "opus"},
                                {"effort", "high"},
                                {"skillSources", {"project"}},
                                {"sandboxEnabled", false},
                                {"contextSnapshot", "snap"},
                                {"source", "user"},
                                {"turnId", "turn-1"}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    ASSERT_TRUE(wait_recorded("query", query_id(1)));
    const json q = recorded().with_cmd("query").at(0);
    EXPECT_EQ(q["prompt"], "");
    EXPECT_EQ(q["permissionMode"], "plan");
    EXPECT_EQ(q["model"], "opus");
    EXPECT_EQ(q["effort"], "high");
    EXPECT_EQ(q["skillSources"], json::array({"project"}));
    EXPECT_EQ(q["sandboxEnabled"], false);
    EXPECT_EQ(q["contextSnapshot"], "snap");
    for (const char* kept : {"turnId", "source", "access", "conversationId"}) EXPECT_FALSE(q.contains(kept)) << kept;
}

// Refusals before the request is recorded: the UI gets the text, the transcript and the sidecar
// get nothing, and no timing line is logged.
TEST_F(SendTest, RefusalsBeforeTheRequestLeaveNoTrace) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string conversation;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"unknown conversation", [] {}, "X", "Conversation X no longer exists"},
        {"a tab of the folder in a window without one",
         [this] { h.app().windows.lock()->at(SidecarHarness::W1).workspace_folder.reset(); }, C,
         "No working directory set. Open a workspace first."},
        {"signed out",
         [this] {
             h.app().windows.lock()->at(SidecarHarness::W1).workspace_folder = h.workspace();
             sign_out();
         },
         C, "tolvane_signed_out"},
    };
    for (const Case& c : cases) {
        c.arrange();
        const auto answer = send("@fake hello", json{{"conversationId", c.conversation}});
        EXPECT_FALSE(answer.ok) << c.name;
        EXPECT_EQ(answer.value, c.error) << c.name;
    }
    for (const auto& r : h.log_records()) EXPECT_NE(r.value("t", ""), "req") << r.dump();
    EXPECT_TRUE(h.window_events(SidecarHarness::W1).empty());
    EXPECT_EQ(count_logs("[send-timing]"), 0u);
    EXPECT_TRUE(h.fake().start_lines().empty());
}

// Failures after the request: the request, then a turn that opens and fails with the error.
TEST_F(SendTest, FailuresAfterTheRequestAreRecordedAsFailedTurns) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        json extra;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no claude-code install",
         [this] {
             std::filesystem::remove(h.home().data_home() / "com.tolvane.desktop" / "machine" / "agents" /
                                     "claude-code" / "runtime.json");
         },
         json::object(), "claude-code CLI not found. Download it in Settings to use it."},
        {"the built-in agent on the on-device source", [] {}, json{{"provider", "tolvane"}, {"model", "on-device"}},
         "The on-device model isn't downloaded yet."},
    };
    std::size_t n = 0;
    for (const Case& c : cases) {
        ++n;
        c.arrange();
        const auto answer = send("@fake hello", c.extra);
        EXPECT_FALSE(answer.ok) << c.name;
        EXPECT_EQ(answer.value, c.error) << c.name;

        const auto records = turn_records(h);
        ASSERT_EQ(records.size(), 3 * n) << c.name;
        EXPECT_EQ(records[3 * n - 3]["t"], "req") << c.name;
        EXPECT_EQ(records[3 * n - 2]["t"], "turn") << c.name;
        const json& end = records[3 * n - 1];
        EXPECT_EQ(end["t"], "end") << c.name;
        EXPECT_EQ(end["st"], "failed") << c.name;
        EXPECT_EQ(end["err"]["k"], "provider") << c.name;
        EXPECT_EQ(end["err"]["msg"], c.error) << c.name;

        const auto close = h.wait_window_event(SidecarHarness::W1, "turn_close", query_id(n));
        ASSERT_TRUE(close) << c.name;
        EXPECT_EQ(close->value["status"], "failed") << c.name;
        EXPECT_EQ(close->value["error"]["kind"], "provider") << c.name;
        EXPECT_EQ(close->value["error"]["message"], c.error) << c.name;
    }
    EXPECT_EQ(event_names(h.window_events(SidecarHarness::W1)),
              (std::vector<std::string>{"request", "turn_open", "turn_close", "request", "turn_open", "turn_close"}));
    EXPECT_EQ(count_logs("[send-timing]"), 0u);
    EXPECT_TRUE(recorded().with_cmd("query").empty());
}

// The stored provider key and the account's access token reach the sidecar on the query line
// and nowhere else: no log line holds either.
TEST_F(SendTest, SecretsOnTheQueryLineNeverReachTheLog) {
    const std::string key = "sk-ant-fake-0123456789-never-logged";
    ASSERT_TRUE(credentials::set_provider_credential("anthropic-api-key", {{"ANTHROPIC_API_KEY", key}}));
    auto answer = send("@fake hello", json{{"access", "anthropic-api-key"}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    ASSERT_TRUE(wait_turn_close(query_id(1)));
    answer = send("@fake hello", json{{"provider", "tolvane"}, {"model", "cloud"}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    ASSERT_TRUE(wait_recorded("query", query_id(2)));

    const auto queries = recorded().with_cmd("query");
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(queries[0]["binding"],
              (json{{"access", "anthropic-api-key"}, {"credential", {{"ANTHROPIC_API_KEY", key}}}, {"harness", "claude-code"}}));
    EXPECT_EQ(queries[1]["localApiKey"], access_token);
    EXPECT_EQ(queries[1]["localBaseUrl"], config::api_base() + "/llm/v1");
    EXPECT_TRUE(queries[1]["localModelId"].is_null());
    EXPECT_EQ(queries[1]["contextWindow"], 200000);
    EXPECT_EQ(queries[1]["binding"]["harness"], "mastra");

    ASSERT_TRUE(h.wait_log("[send-timing] query=" + query_id(2)));
    for (const auto& line : h.logs().lines()) {
        EXPECT_EQ(line.message.find(key), std::string::npos) << "a provider key reached the log";
        EXPECT_EQ(line.message.find(access_token), std::string::npos) << "the access token reached the log";
    }
    credentials::forget_all();
}

// A send waits while the conversation's last checkpoint is written; its "checkpoint" lap shows it.
TEST_F(SendTest, ASendWaitsForTheCheckpointOfTheTurnBefore) {
    checkpoints.hold();
    ASSERT_TRUE(send("@fake tool-run-ok").ok);
    ASSERT_TRUE(wait_turn_close(query_id(1)));
    ASSERT_TRUE(checkpoints.wait_entered(1));

    // The query is complete once memory has added its fields: from then on the send only waits.
    std::atomic<bool> built{false};
    testing_support::HookOverride<void(json&)> memory_hook{memory::add_to_query, [&](json&) { built = true; }};
    auto second = std::async(std::launch::async, [this] { return send("@fake hello"); });
    ASSERT_TRUE(send_testing::wait_until([&] { return built.load(); }));
    // Past the send's own lap after the query was built, so the time held counts only its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto held_from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(recorded().with_cmd("query").size(), 1u) << "the query went out while the checkpoint was held";
    const auto held_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - held_from)
                             .count();
    checkpoints.release();

    const auto answer = second.get();
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    ASSERT_TRUE(wait_recorded("query", query_id(2)));
    const auto timing = h.log_lines_with("[send-timing] query=" + query_id(2));
    ASSERT_EQ(timing.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(timing[0].message, m, std::regex(" checkpoint=(\\d+)ms ")));
    EXPECT_GE(std::stoll(m[1].str()), held_ms);
}

}  // namespace send_chat_message_test
}  // namespace
