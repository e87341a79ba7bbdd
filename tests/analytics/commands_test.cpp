// The analytics commands through the dispatcher: what each hands to the client, the queue before the
// start, and a start without a key.
#include "analytics/commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "analytics/analytics.h"
#include "commands/commands.h"
#include "support/analytics_recorder.h"
#include "support/command_call.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {
namespace analytics_commands_test {

using nlohmann::json;
using testing_support::call_command;

// Runs the analytics commands by name with JSON arguments and compares the events that reach a
// recorder. A call goes through call_command into the commands registered on the fixture, from
// there to the client, and out as events which names() reduces to their names in order. What a
// command does depends on the calls before it: captures made before analytics_init wait in a
// queue, and identify, group and reset change what later events carry. The tests are therefore
// sequences, and moving a call changes the expected result.
class AnalyticsCommands : public ::testing::Test {
protected:
    // The fixed reader keeps the results independent of the machine's own OS version. Registration
    // fills this test's own command table, so it must come before the first ok() call.
    void SetUp() override {
        analytics::set_os_version_reader([] { return std::optional<std::string>("12"); });
        analytics::register_commands(commands_);
    }
    // The reader is set through a free function and outlives the fixture, so it is cleared here
    // for the tests that follow.
    void TearDown() override { analytics::set_os_version_reader(nullptr); }

    // Expects success with a null value, the answer of a command that returns nothing. Nested
    // braces such as {{"event", "x"}} become a JSON object because each inner pair starts with a
    // string.
    void ok(const std::string& name, json args = json::object()) {
        const auto answer = call_command(commands_, name, std::move(args));
        EXPECT_TRUE(answer.ok) << name << ": " << answer.value;
        EXPECT_EQ(answer.value, nullptr) << name;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : recorder_.events()) out.push_back(e.name);
        return out;
    }

    // Members are built in this order and destroyed in reverse, so the temporary home exists
    // before the recorder and outlasts it.
    testing_support::TempHome home_;
    testing_support::LogCapture logs_;
    testing_support::AnalyticsRecorder recorder_;
    tolvane::Commands commands_;
};

TEST_F(AnalyticsCommands, QueuedCapturesPastTheBoundAreDroppedOldestFirstAndTheRestGoOutUnderTheUser) {
    // The queue holds 64 commands. Captures c65 to c70 push out c1 to c6, and the identify after
    // them pushes out c7, which makes seven drops.
    for (int i = 1; i <= 70; ++i) ok("analytics_capture", {{"event", "c" + std::to_string(i)}, {"properties", json::object()}});
    ok("analytics_identify", {{"distinctId", "u1"}, {"set", {{"name", "A"}}}, {"setOnce", json::object()}});
    ok("analytics_init", {{"key", "k"}, {"host", "http://analytics.test.invalid"}, {"version", "0.69.0"}});

    // The identify was queued last but is replayed first, so the 63 captures left, c8 to c70, go
    // out under u1 as well.
    std::vector<std::string> expected = {"$identify"};
    for (int i = 8; i <= 70; ++i) expected.push_back("c" + std::to_string(i));
    EXPECT_EQ(names(), expected);
    for (const auto& e : recorder_.events()) EXPECT_EQ(e.distinct_id, "u1");
    // The warning appears at the first drop only; the total of 7 is logged separately.
    EXPECT_TRUE(logs_.contains("[analytics] 64 commands queued before init; dropping the oldest (capture) "
                               "\xE2\x80\x94 further drops are not logged"));
    EXPECT_TRUE(logs_.contains("[analytics] 7 commands were dropped before init"));
}

TEST_F(AnalyticsCommands, EachCommandHandsItsArgumentsToTheClient) {
    ok("analytics_init", {{"key", "k"}, {"host", "http://analytics.test.invalid"}, {"version", "0.69.0"}});
    // A null set is accepted as an argument, unlike a key that is left out.
    ok("analytics_identify", {{"distinctId", "u1"}, {"set", nullptr}, {"setOnce", {{"first", 1}}}});
    ok("analytics_group", {{"groupType", "organization"}, {"groupKey", "org-1"}});
    ok("analytics_alias", {{"alias", "a@example.com"}});
    ok("analytics_set_person_props", {{"props", {{"plan", "pro"}}}});
    ok("analytics_capture", {{"event", "opened"}, {"properties", nullptr}});
    ok("analytics_reset");
    ok("analytics_capture", {{"event", "anonymous"}, {"properties", {{"k", "v"}}}});

    // Seven commands follow the start but only five events: group and reset send none and show
    // only in the events after them.
    EXPECT_EQ(names(), (std::vector<std::string>{"$identify", "$create_alias", "$set", "opened", "anonymous"}));
    const auto events = recorder_.events();
    EXPECT_EQ(events[0].properties["$set_once"], (json{{"first", 1}}));
    EXPECT_EQ(events[1].properties["alias"], "a@example.com");
    EXPECT_EQ(events[2].properties["$set"]["plan"], "pro");
    EXPECT_EQ(events[3].groups, (analytics::Groups{{"organization", "org-1"}}));
    EXPECT_EQ(events[3].properties["app"], "desktop");
    // The reset ends both the identity and the session, so the last event has a new distinct id
    // and a new session id.
    EXPECT_NE(events[4].distinct_id, "u1");
    EXPECT_NE(events[4].properties["$session_id"], events[3].properties["$session_id"]);
}

TEST_F(AnalyticsCommands, AMissingOrIllTypedArgumentIsRefusedAndNothingIsSubmitted) {
    ok("analytics_init", {{"key", "k"}, {"host", "http://analytics.test.invalid"}, {"version", "0.69.0"}});
    // Each case holds the command, its arguments and the exact error text. A key that is absent
    // and a key of the wrong type give differently worded errors.
    const std::vector<std::tuple<std::string, json, std::string>> cases = {
        {"analytics_identify", {{"distinctId", "u1"}, {"set", json::object()}},
         "command analytics_identify missing required key setOnce"},
        {"analytics_capture", {{"event", "e"}}, "command analytics_capture missing required key properties"},
        {"analytics_capture", {{"event", 1}, {"properties", nullptr}},
         "invalid args `event` for command `analytics_capture`: invalid type: integer `1`, expected a string"},
        {"analytics_group", {{"groupType", "organization"}}, "command analytics_group missing required key groupKey"},
        {"analytics_init", {{"key", "k"}, {"host", "h"}}, "command analytics_init missing required key version"},
    };
    for (const auto& [name, args, text] : cases) {
        const auto answer = call_command(commands_, name, args);
        EXPECT_FALSE(answer.ok) << name;
        EXPECT_EQ(answer.value, text);
    }
    // The start itself submits no event either, so an empty recorder shows that none of the
    // refused calls got through.
    EXPECT_TRUE(recorder_.events().empty());
}

TEST_F(AnalyticsCommands, AStartWithoutAKeyKeepsAnalyticsOffEvenAfterAStartWithOne) {
    ok("analytics_capture", {{"event", "before"}, {"properties", json::object()}});
    ok("analytics_init", {{"key", ""}, {"host", "http://analytics.test.invalid"}, {"version", "0.69.0"}});
    // The first start settles the matter for the run: this one still answers ok, but no sink is
    // made and neither capture is sent.
    ok("analytics_init", {{"key", "k"}, {"host", "http://analytics.test.invalid"}, {"version", "0.69.0"}});
    ok("analytics_capture", {{"event", "after"}, {"properties", json::object()}});
    EXPECT_TRUE(recorder_.events().empty());
    EXPECT_TRUE(recorder_.sinks_made().empty());
}

}  // namespace analytics_commands_test
}  // namespace
