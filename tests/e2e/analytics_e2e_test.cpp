// Product analytics through the built executable and the analytics fake: requests queued before the
// start and the drops past the queue's bound, identity and reset as the service receives them, a run
// whose start had no key, and the replay gate's file and recording state a listening window is told.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "fakes/analytics_fake.h"
#include "support/app_process.h"
#include "support/build_paths.h"
#include "support/cli_call.h"
#include "support/event_listener.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {
namespace analytics_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::AppProcess;
using testing_support::TempHome;

json call(const AppProcess& app, const std::string& command, const json& args = json::object()) {
    return json(testing_support::call_ok(app, "main", command, nlohmann::ordered_json(args)));
}

void capture(const AppProcess& app, const std::string& event) {
    EXPECT_EQ(call(app, "analytics_capture", {{"event", event}, {"properties", json::object()}}), nullptr);
}

json identify_u1() { return {{"distinctId", "u1"}, {"set", {{"name", "A"}}}, {"setOnce", json::object()}}; }

json init_args(const fakes::AnalyticsFake& fake, const std::string& key) {
    return {{"key", key}, {"host", fake.host()}, {"version", "0.69.0"}};
}

// The event at `index` once it has arrived (null when it never did).
json event_at(const fakes::AnalyticsFake& fake, std::size_t index) {
    if (!fake.wait_for_events(index + 1)) return nullptr;
    return fake.events()[index];
}

TEST(AnalyticsE2E, QueuedRequestsReachTheServiceUnderTheUserAndResetStartsAnewAnonymously) {
    TempHome home;
    fakes::AnalyticsFake fake;
    AppProcess app(home);

    for (int i = 1; i <= 70; ++i) capture(app, "c" + std::to_string(i));
    EXPECT_EQ(call(app, "analytics_identify", identify_u1()), nullptr);
    EXPECT_EQ(call(app, "analytics_init", init_args(fake, "k")), nullptr);

    // The identify goes first; the seven oldest captures were dropped.
    ASSERT_TRUE(fake.wait_for_events(64));
    const auto first = fake.events();
    ASSERT_EQ(first.size(), 64u);
    EXPECT_EQ(first[0]["event"], "$identify");
    EXPECT_EQ(first[0]["properties"]["$set"]["name"], "A");
    for (std::size_t i = 1; i < 64; ++i) EXPECT_EQ(first[i]["event"], "c" + std::to_string(i + 7)) << i;
    for (const auto& event : first) EXPECT_EQ(event["distinct_id"], "u1");
    const auto install_id = first[0]["properties"]["$anon_distinct_id"];
    const auto user_session = first[0]["properties"]["$session_id"];
    ASSERT_TRUE(install_id.is_string());

    // A second identify of the same user sends nothing; after a reset the install id and a new session.
    EXPECT_EQ(call(app, "analytics_identify", identify_u1()), nullptr);
    EXPECT_EQ(call(app, "analytics_reset"), nullptr);
    capture(app, "after-reset");
    const auto after_reset = event_at(fake, 64);
    EXPECT_EQ(after_reset["event"], "after-reset");
    EXPECT_EQ(after_reset["distinct_id"], install_id);
    EXPECT_TRUE(after_reset["properties"]["$session_id"].is_string());
    EXPECT_NE(after_reset["properties"]["$session_id"], user_session);

    // An alias while anonymous sends nothing.
    EXPECT_EQ(call(app, "analytics_alias", {{"alias", "a@example.com"}}), nullptr);
    capture(app, "after-alias");
    EXPECT_EQ(event_at(fake, 65)["event"], "after-alias");

    // A missing argument is refused and sends nothing.
    const auto refused = app.run_cli({"call", "analytics_identify", R"({"distinctId":"u1","set":{}})"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE((refused.out + refused.err).find("command analytics_identify missing required key setOnce"),
              std::string::npos)
        << refused.out << refused.err;
    capture(app, "last");
    EXPECT_EQ(event_at(fake, 66)["event"], "last");
    EXPECT_EQ(event_at(fake, 66)["distinct_id"], install_id);

    app.terminate();
    EXPECT_EQ(fake.events().size(), 67u);
    // The start-up's sign-in load hands its (empty) feature flags to the client too, as a request
    // that usually waits in the queue ahead of the captures and is then the first one dropped.
    const auto log = home.app_log();
    std::smatch drop;
    ASSERT_TRUE(std::regex_search(log, drop,
                                  std::regex("\\[analytics\\] 64 commands queued before init; dropping the oldest "
                                             "\\((capture|set_feature_flags)\\) \xE2\x80\x94 further drops are not logged")))
        << log;
    const std::string dropped = drop[1] == "capture" ? "7" : "8";
    EXPECT_NE(log.find("[analytics] " + dropped + " commands were dropped before init"), std::string::npos) << log;
}

TEST(AnalyticsE2E, AStartWithoutAKeyKeepsAnalyticsOffForTheWholeRun) {
    TempHome home;
    fakes::AnalyticsFake fake;
    AppProcess app(home);
    capture(app, "before");
    EXPECT_EQ(call(app, "analytics_init", init_args(fake, "")), nullptr);
    EXPECT_EQ(call(app, "analytics_init", init_args(fake, "k")), nullptr);
    capture(app, "after");
    app.terminate();  // the quit flush would send anything held
    EXPECT_TRUE(fake.events().empty());
    EXPECT_NE(home.app_log().find("[analytics] disabled for this run: no PostHog key (version 0.69.0)"),
              std::string::npos);
}

// Changes a preference to a marker and reads events until its own arrives: false when it did not
// come in time (the listener may not have been attached yet).
bool marker_arrives(const AppProcess& app, testing_support::EventListener& listener, const std::string& marker) {
    call(app, "update_preferences", {{"patch", {{"seen", {{"whatsNew", marker}}}}}});
    for (;;) {
        auto event = listener.next(2s);
        if (!event) return false;
        const auto& payload = (*event)["payload"];
        if (payload.is_object() && payload.contains("seen") && payload["seen"].value("whatsNew", "") == marker)
            return true;
    }
}

TEST(AnalyticsE2E, FirstSignInOpensTheGateAndEveryWindowIsToldTheTarget) {
    TempHome home;
    testing_support::record_current_account(home, "u0");
    fakes::AnalyticsFake fake;
    AppProcess app(home);
    testing_support::EventListener listener(testing_support::tolvane_binary(), home);
    bool attached = false;
    for (int i = 0; i < 30 && !attached; ++i) attached = marker_arrives(app, listener, "attach-" + std::to_string(i));
    ASSERT_TRUE(attached) << "tolvane listen never received an event";

    EXPECT_EQ(call(app, "analytics_recording_state"), nullptr) << "nothing told yet";
    EXPECT_EQ(call(app, "analytics_identify", identify_u1()), nullptr);
    EXPECT_EQ(call(app, "analytics_init", init_args(fake, "k")), nullptr);

    std::optional<json> told;
    while (!told) {
        auto event = listener.next(10s);
        ASSERT_TRUE(event) << "no analytics-recording-state event";
        if ((*event)["event"] == "analytics-recording-state") told = (*event)["payload"];
    }
    const auto identify = event_at(fake, 0);
    ASSERT_EQ(identify["event"], "$identify");
    const json target = {{"distinct_id", "u1"}, {"session_id", identify["properties"]["$session_id"]}};
    EXPECT_EQ(*told, target);
    EXPECT_EQ(call(app, "analytics_recording_state"), target);

    const auto file = home.app_data() / "accounts" / "u1" / "data" / "replay-gate.json";
    const std::regex written(
        "\\{\n  \"version\": 1,\n  \"open\": true,\n  \"firstSignInAt\": "
        "\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\",\n  \"messages\": 0\n\\}");
    EXPECT_TRUE(std::regex_match(testing_support::read_file(file), written)) << testing_support::read_file(file);
}

}  // namespace analytics_e2e_test
}  // namespace
