// The quick-start report: the record's reading rules, the analytics event the command sends, and a
// refused record that reports nothing.
#include "quickstart/quickstart.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "support/analytics_recorder.h"
#include "support/command_call.h"
#include "support/hook_override.h"
#include "support/temp_home.h"

namespace {
namespace quickstart_test {

using namespace std::chrono_literals;
using nlohmann::json;
using quickstart::QuickstartOpen;
using Kind = QuickstartOpen::Kind;

// The one key expected under `$set_once`, for the opened event as well as the created one. By the
// analytics convention a `$set_once` value is kept from the first event that brings it, so each
// report can send its own time.
constexpr const char* FIRST_OPENED = "first_workspace_opened_desktop_at";

// A started analytics client with a recording sink and a signed-in person (the client keeps person
// properties only for one), the command registered, and a clock the test sets.
class Quickstart : public ::testing::Test {
protected:
    // The body runs after all members are built, so `commands_` can be used here although it is
    // declared last.
    Quickstart() { quickstart::register_commands(commands_); }
    // The client has to be recording before the identify is submitted. The assertion proves that
    // the identify arrived, once, before a test sends anything of its own.
    void SetUp() override {
        recorder_.start();
        analytics::submit(analytics::command::Identify{"user_01", json::object(), json::object()});
        ASSERT_EQ(recorder_.named("$identify").size(), 1u);
    }
    // The recorded events without the `$identify` from `SetUp`, in the order they were sent. An
    // empty result therefore means that the test itself sent nothing.
    std::vector<analytics::Event> reported() const {
        std::vector<analytics::Event> out;
        for (auto& e : recorder_.events())
            if (e.name != "$identify") out.push_back(std::move(e));
        return out;
    }

    // Takes any JSON value, not just an object, so that arrays, texts and malformed records travel
    // the same way through the command as good ones.
    testing_support::CommandAnswer report(json open) {
        return testing_support::call_command(commands_, "report_quickstart_open", {{"open", std::move(open)}});
    }

    testing_support::TempHome home_;
    testing_support::AnalyticsRecorder recorder_;
    // 1,760,000,000 seconds after the epoch is 2025-10-09T08:53:20Z. The extra 5 ms must show up
    // as `.005`, so a time printed without milliseconds or without zero padding fails the tests.
    std::chrono::system_clock::time_point now_ = std::chrono::system_clock::time_point(1'760'000'000s) + 5ms;
    // The lambda reads `now_` at each call, so a test moves the clock by changing that member.
    // Declared after `now_`, the override is destroyed before the value it reads.
    testing_support::HookOverride<std::chrono::system_clock::time_point()> clock_{quickstart::now,
                                                                                   [this] { return now_; }};
    tolvane::Commands commands_;
};

// An `opened` record answers null and sends one event. The guide and template properties must be
// absent there, not false, because the record says nothing about them.
TEST_F(Quickstart, OpenedReportsOnlyTheFirstTouch) {
    const auto answer = report({{"kind", "opened"}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_TRUE(answer.value.is_null());
    const auto events = recorder_.named("quickstart_workspace_opened");
    ASSERT_EQ(events.size(), 1u);
    const json& props = events[0].properties;
    // Compares the whole object, so a second key under `$set_once` would fail as well.
    EXPECT_EQ(props.at("$set_once"), json({{FIRST_OPENED, "2025-10-09T08:53:20.005Z"}}));
    EXPECT_FALSE(props.contains("with_guide"));
    EXPECT_FALSE(props.contains("with_template"));
    EXPECT_TRUE(recorder_.named("quickstart_workspace_created").empty());
}

// The record has its keys out of order and an unknown key `other`: fields are found by name, and
// an extra one does not refuse the record.
TEST_F(Quickstart, CreatedReportsGuideAndTemplate) {
    const auto answer = report({{"withTemplate", false}, {"kind", "created"}, {"withGuide", true}, {"other", 1}});
    ASSERT_TRUE(answer.ok) << answer.value;
    const auto events = recorder_.named("quickstart_workspace_created");
    ASSERT_EQ(events.size(), 1u);
    const json& props = events[0].properties;
    EXPECT_EQ(props.at("with_guide"), true);
    // A false choice is sent as an explicit false, which keeps it apart from the missing property
    // of an opened event.
    EXPECT_EQ(props.at("with_template"), false);
    EXPECT_EQ(props.at("$set_once"), json({{FIRST_OPENED, "2025-10-09T08:53:20.005Z"}}));
}

TEST_F(Quickstart, TwoReportsSendTwoEventsWithTheirOwnTimes) {
    ASSERT_TRUE(report({{"kind", "opened"}}).ok);
    // 08:53:20.005 plus 61.250 s gives 08:54:21.255, the time expected of the second event. A time
    // read once and reused would repeat the first.
    now_ += 61s + 250ms;
    // The array form goes by position: the kind, then `withGuide`, then `withTemplate`. Here that
    // means no guide and a template.
    ASSERT_TRUE(report(json::array({"created", false, true})).ok);
    const auto events = reported();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "quickstart_workspace_opened");
    EXPECT_EQ(events[0].properties.at("$set_once").at(FIRST_OPENED), "2025-10-09T08:53:20.005Z");
    EXPECT_EQ(events[1].name, "quickstart_workspace_created");
    EXPECT_EQ(events[1].properties.at("$set_once").at(FIRST_OPENED), "2025-10-09T08:54:21.255Z");
    EXPECT_EQ(events[1].properties.at("with_guide"), false);
    EXPECT_EQ(events[1].properties.at("with_template"), true);
}

TEST_F(Quickstart, UnreadableRecordFailsTheCallAndReportsNothing) {
    // Each `reason` is the tail of the error text; the loop puts the common beginning before it.
    // The lengths in the array rows leave out the kind: `["created", true]` has two elements but
    // is reported as length 1, with 2 expected.
    const struct {
        const char* name;
        json open;
        std::string reason;
    } cases[] = {
        {"created without withTemplate", {{"kind", "created"}, {"withGuide", true}}, "missing field `withTemplate`"},
        {"capital letter", {{"kind", "Opened"}}, "unknown variant `Opened`, expected one of `opened`, `created`"},
        {"no kind", {{"withGuide", true}, {"withTemplate", true}}, "missing field `kind`"},
        {"kind not a text", {{"kind", 1}}, "invalid type: integer `1`, expected a string"},
        {"number for a boolean",
         {{"kind", "created"}, {"withGuide", 1}, {"withTemplate", true}},
         "invalid type: integer `1`, expected a boolean"},
        {"short array", json::array({"created", true}), "invalid length 1, expected 2 fields after the kind"},
        {"long array", json::array({"opened", true}), "invalid length 1, expected 0 fields after the kind"},
        {"empty array", json::array(), "invalid length 0, expected a kind"},
        {"a text", "opened", "invalid type: string \"opened\", expected a quick-start record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = report(c.open);
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, "invalid args `open` for command `report_quickstart_open`: " + c.reason);
    }
    // With no `open` key at all the call fails with a different text from the one for an
    // unreadable record, so this case stands outside the table.
    const auto missing = testing_support::call_command(commands_, "report_quickstart_open", json::object());
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "command report_quickstart_open missing required key open");
    // Checked once after all the calls: neither the nine bad records nor the call without a record
    // may have sent an event.
    EXPECT_TRUE(reported().empty());
}

// Works on raw text because a parsed `json` object holds each key once, so a repeated key could
// not be passed through the command helper.
TEST(QuickstartOpenRecord, ReadingRules) {
    const struct {
        const char* text;
        // `nullopt` stands for a refusal. For `opened` the two booleans keep their defaults and a
        // `withGuide` of the wrong type is ignored; for `created` a null in the same place is
        // refused.
        std::optional<QuickstartOpen> expected;
    } cases[] = {
        {R"({"kind":"opened"})", QuickstartOpen{Kind::Opened}},
        {R"({"withGuide":"ignored","kind":"opened"})", QuickstartOpen{Kind::Opened}},
        {R"({"kind":"created","withGuide":false,"withTemplate":true})", QuickstartOpen{Kind::Created, false, true}},
        {R"(["created",true,false])", QuickstartOpen{Kind::Created, true, false}},
        {R"(["opened"])", QuickstartOpen{Kind::Opened}},
        // A key given twice is refused, whichever key it is.
        {R"({"kind":"opened","kind":"opened"})", std::nullopt},
        {R"({"kind":"created","withGuide":true,"withGuide":false,"withTemplate":true})", std::nullopt},
        {R"({"kind":"opened","x":1,"x":2})", std::nullopt},
        {R"({"kind":"OPENED"})", std::nullopt},
        {R"({"kind":"created","withGuide":null,"withTemplate":true})", std::nullopt},
        {R"({"kind":null})", std::nullopt},
        {R"(["created","true",false])", std::nullopt},
        {R"([true])", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = quickstart::parse_open(c.text);
        if (c.expected) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(*read, *c.expected);
        } else {
            EXPECT_FALSE(read);
        }
    }
    // The two kinds differ here, so taking either the first or the last would be a silent choice.
    // The error has to name the repeated key, but its full wording is left open.
    auto repeated = quickstart::parse_open(R"({"kind":"opened","kind":"created"})");
    ASSERT_FALSE(repeated);
    EXPECT_NE(repeated.error().find("kind"), std::string::npos) << repeated.error();
}

}  // namespace quickstart_test
}  // namespace
