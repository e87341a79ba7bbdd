// Sign-in telemetry: which event each order of "page opened" and "flow finished" sends, and who it
// is sent for.
#include "auth/telemetry.h"

#include <gtest/gtest.h>

#include "support/analytics_recorder.h"

namespace {
namespace login_telemetry_test {

using namespace auth::login_telemetry;
using nlohmann::json;
using nlohmann::ordered_json;

// Complete signed-in status that the tests start from. Each call returns a new object, so a test
// can erase keys from its copy without affecting another test.
ordered_json signed_in_status() {
    return ordered_json{{"loggedIn", true},          {"userId", "user_01"},      {"email", "ada@example.com"},
                        {"firstName", "Ada"},        {"lastName", "Lovelace"},   {"organizationId", "org_1"},
                        {"featureFlags", json::array()}, {"permissions", json::array()}};
}

// Matching is exact and case-sensitive: "settings" gives Source::settings, while "Settings", an
// empty string and a missing argument all fall back to Source::unknown.
TEST(LoginSource, OnlyTheFourKnownTextsAreToldApart) {
    EXPECT_EQ(source_from_argument("quickstart"), Source::quickstart);
    EXPECT_EQ(source_from_argument("lock"), Source::lock);
    EXPECT_EQ(source_from_argument("sidebar"), Source::sidebar);
    EXPECT_EQ(source_from_argument("settings"), Source::settings);
    EXPECT_EQ(source_from_argument("Settings"), Source::unknown);
    EXPECT_EQ(source_from_argument(""), Source::unknown);
    EXPECT_EQ(source_from_argument(std::nullopt), Source::unknown);
    EXPECT_EQ(source_name(Source::unknown), "unknown");
}

// Starts from the full status and removes keys step by step, each copy building on the one before,
// so the order of the blocks matters: every check relies on the keys already erased above it.
TEST(LoginPerson, IsBuiltFromTheSignInStatus) {
    auto person = Person::of(signed_in_status());
    ASSERT_TRUE(person);
    EXPECT_EQ(person->distinct_id, "user_01");
    EXPECT_EQ(person->groups, (analytics::Groups{{"organization", "org_1"}}));
    EXPECT_EQ(person->properties, (json{{"email", "ada@example.com"},
                                        {"first_name", "Ada"},
                                        {"last_name", "Lovelace"},
                                        {"name", "Ada Lovelace"}}));

    // With no last name, the full name is "Ada" with no trailing space, and with no organization
    // the groups are empty rather than holding a blank entry.
    auto first_only = signed_in_status();
    first_only.erase("lastName");
    first_only.erase("organizationId");
    EXPECT_EQ(Person::of(first_only)->properties["name"], "Ada");
    EXPECT_TRUE(Person::of(first_only)->groups.empty());

    // With both name parts gone, the "name" property must be absent, not an empty string.
    auto nameless = first_only;
    nameless.erase("firstName");
    EXPECT_FALSE(Person::of(nameless)->properties.contains("name"));

    // The email stands in as the distinct id only once userId is gone; with both present, as in
    // the first block, "user_01" wins.
    auto mail_only = nameless;
    mail_only.erase("userId");
    EXPECT_EQ(Person::of(mail_only)->distinct_id, "ada@example.com");

    // With neither userId nor email there is nothing to identify by, so no Person results. The
    // last check shows that a userId does not help either when loggedIn is false.
    auto nobody = mail_only;
    nobody.erase("email");
    EXPECT_FALSE(Person::of(nobody));
    EXPECT_FALSE(Person::of(ordered_json{{"loggedIn", false}, {"userId", "user_01"}}));
}

// Each row is a sequence of steps on one flow, then the events the analytics client received.
TEST(LoginTelemetry, OpenAndFinishInAnyOrderReportOnce) {
    // One action on the flow. An open or start_failed step uses only source; a finish step uses
    // only outcome and signed_in, so the {} given as its source in the rows is never read.
    struct Step {
        enum Kind { open, finish, start_failed } kind;
        Source source = Source::unknown;
        Outcome outcome = Outcome::completed;
        bool signed_in = false;
    };
    // An empty distinct_id means the row expects no person, and the identity, groups and "$set"
    // checks are skipped for that event.
    struct Expected {
        std::string name;
        std::string source;
        std::string reason;  // empty: no reason
        std::string distinct_id;
    };
    // The source reported is that of the latest opening before the report: settings, lock,
    // sidebar, then finish gives one event with "sidebar". A timeout while signed in expects no
    // event at all.
    const struct {
        const char* name;
        std::vector<Step> steps;
        std::vector<Expected> events;
    } cases[] = {
        {"open, then complete",
         {{Step::open, Source::settings}, {Step::finish, {}, Outcome::completed, true}},
         {{"tolvane_login_completed", "settings", "", "user_01"}}},
        {"open, then time out signed out",
         {{Step::open, Source::lock}, {Step::finish, {}, Outcome::timeout, false}},
         {{"tolvane_login_failed", "lock", "timeout", ""}}},
        {"open, then time out while another sign-in stands",
         {{Step::open, Source::lock}, {Step::finish, {}, Outcome::timeout, true}},
         {}},
        {"open, then fail",
         {{Step::open, Source::sidebar}, {Step::finish, {}, Outcome::error, false}},
         {{"tolvane_login_failed", "sidebar", "error", ""}}},
        {"first opening fails, then the flow times out",
         {{Step::start_failed, Source::quickstart}, {Step::finish, {}, Outcome::timeout, false}},
         {{"tolvane_login_failed", "quickstart", "start_failed", ""}}},
        {"first opening fails, a reopening works, then completion",
         {{Step::start_failed, Source::quickstart},
          {Step::open, Source::sidebar},
          {Step::finish, {}, Outcome::completed, true}},
         {{"tolvane_login_failed", "quickstart", "start_failed", ""},
          {"tolvane_login_completed", "sidebar", "", "user_01"}}},
        {"finish before the opener returned",
         {{Step::finish, {}, Outcome::completed, true}, {Step::open, Source::settings}},
         {{"tolvane_login_completed", "settings", "", "user_01"}}},
        {"two reopenings, then completion",
         {{Step::open, Source::settings},
          {Step::open, Source::lock},
          {Step::open, Source::sidebar},
          {Step::finish, {}, Outcome::completed, true}},
         {{"tolvane_login_completed", "sidebar", "", "user_01"}}},
        {"openings after the report send nothing",
         {{Step::open, Source::settings}, {Step::finish, {}, Outcome::completed, true}, {Step::open, Source::lock}},
         {{"tolvane_login_completed", "settings", "", "user_01"}}},
    };
    // Recorder and flow are created anew for each row, so neither events nor flow state carry over
    // to the next one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::AnalyticsRecorder recorder;
        recorder.start();
        auto flow = FlowTelemetry::create();
        for (const auto& step : c.steps) {
            switch (step.kind) {
                // The result of opened_by goes to send because an opening can itself complete the
                // report: when finish came first, the event can only go out here, once the source
                // is known.
                case Step::open: send(flow->opened_by(step.source)); break;
                case Step::finish: {
                    auto person = step.signed_in ? Person::of(signed_in_status()) : std::nullopt;
                    send(flow->finish(step.outcome, step.signed_in, person));
                    break;
                }
                // A failed start is reported directly and never reaches the flow. That is why a
                // later timeout adds no second event: the flow has seen no opening. A later
                // successful open still lets it report its own completion.
                case Step::start_failed: report(Outcome::start_failed, step.source, std::nullopt); break;
            }
        }
        std::vector<analytics::Event> events;
        // rfind with position 0 can match only at the start of the name, so this is a prefix test
        // that drops unrelated events.
        for (auto& event : recorder.events())
            if (event.name.rfind("tolvane_login_", 0) == 0) events.push_back(event);
        // Must be an ASSERT, since the loop below indexes c.events by the same i. A mismatch ends
        // the whole test, so later rows do not run.
        ASSERT_EQ(events.size(), c.events.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].name, c.events[i].name);
            EXPECT_EQ(events[i].properties.value("source", ""), c.events[i].source);
            // value() returns "" when the key is absent, which is how an event without a reason
            // matches an empty expectation.
            EXPECT_EQ(events[i].properties.value("reason", ""), c.events[i].reason);
            if (!c.events[i].distinct_id.empty()) {
                EXPECT_EQ(events[i].distinct_id, c.events[i].distinct_id);
                EXPECT_EQ(events[i].groups, (analytics::Groups{{"organization", "org_1"}}));
                EXPECT_EQ(events[i].properties["$set"]["name"], "Ada Lovelace");
            }
        }
    }
}

// Without a Person the event is still sent, but carries no "$set" properties and no groups.
TEST(LoginTelemetry, CompletionWithoutAPersonGoesToTheCurrentIdentity) {
    testing_support::AnalyticsRecorder recorder;
    recorder.start();
    report(Outcome::completed, Source::settings, std::nullopt);
    auto events = recorder.named("tolvane_login_completed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].properties.contains("$set"));
    EXPECT_TRUE(events[0].groups.empty());
}

}  // namespace login_telemetry_test
}  // namespace
