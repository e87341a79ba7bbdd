// The analytics client: the start, the queue before it, identity, sessions and the properties every
// event carries, as the recording sink sees them.
#include "analytics/analytics.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "analytics/mcp.h"
#include "machine/machine.h"
#include "observability/observability.h"
#include "observability/system_info.h"
#include "platform/folders.h"
#include "support/analytics_recorder.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {

using analytics::Clock;
using analytics::Event;
using namespace analytics::command;
using namespace std::chrono_literals;
using testing_support::AnalyticsRecorder;
using testing_support::LogCapture;

// The two patterns differ only in the version digit, 7 or 4, so a test can tell a session id from
// a generated install id.
const std::regex UUID_V7("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
const std::regex UUID_V4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// A client with a recording sink, a clock the test moves and a fixed OS version.
class Client : public ::testing::Test {
protected:
    // Both hooks read the fixture's members when they are called, so a test can change `now_` or
    // `os_version_` after this point and the client sees the new value.
    void SetUp() override {
        analytics::set_clock([this] { return now_; });
        analytics::set_os_version_reader([this] { return os_version_; });
    }
    // The hooks capture `this`, so they must be cleared before the fixture is destroyed, or the
    // client would keep callbacks into a dead object.
    void TearDown() override {
        analytics::set_clock(nullptr);
        analytics::set_os_version_reader(nullptr);
    }

    // Time stands still unless a test calls this; a negative step moves the clock back.
    void advance(Clock::duration by) { now_ += by; }
    void capture(const std::string& name, nlohmann::json properties = nlohmann::json::object()) {
        analytics::submit(Capture{name, std::move(properties)});
    }
    // A wrong count fails the test without stopping it, and the empty Event keeps `front()` from
    // being called on an empty vector. Since the name must be unique among the recorded events, a
    // test that reuses a name has to look at `events().back()` or `named` instead.
    Event only(const std::string& name) const {
        auto found = recorder_.named(name);
        EXPECT_EQ(found.size(), 1u) << name;
        return found.empty() ? Event{} : found.front();
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : recorder_.events()) out.push_back(e.name);
        return out;
    }
    // The anonymous id events go out under before any identify.
    std::string install_id() {
        // The probe is itself a recorded event, so a second call in the same test would leave two
        // of them and fail `only`. Tests therefore call this once, before they identify anyone,
        // and keep the result.
        capture("probe-install-id");
        return only("probe-install-id").distinct_id;
    }

    // Members are destroyed in reverse order, so the recorder and the log capture are gone before
    // the temporary home is removed.
    testing_support::TempHome home_;
    LogCapture logs_;
    AnalyticsRecorder recorder_;
    Clock::time_point now_ = Clock::time_point(1'760'000'000s);
    std::optional<std::string> os_version_ = "12";
};

// ---- the start ----

struct OffCase {
    // `line` is the exact log message expected; it also serves as the trace that names the failing
    // case.
    std::string key;
    std::string version;
    std::string line;
};

// Off is a decision for the whole run: it discards what was queued, and a later valid start does
// not undo it. With both reasons present the missing key is the one reported, as the second case
// shows.
TEST_F(Client, StartWithoutKeyOrWithDevBuildTurnsAnalyticsOffForTheRun) {
    const std::vector<OffCase> cases = {
        {"", "0.69.0", "[analytics] disabled for this run: no PostHog key (version 0.69.0)"},
        {"", "0.0.0-dev", "[analytics] disabled for this run: no PostHog key (version 0.0.0-dev)"},
        {"phc_key", "0.0.0-dev", "[analytics] disabled for this run: dev build (version 0.0.0-dev)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Without the reset, the first case's decision would carry over and the other cases would
        // test nothing. The capture of logs inside the loop likewise keeps an earlier case's line
        // from satisfying this one.
        analytics::reset_for_tests();
        LogCapture logs;
        capture("queued");
        analytics::start(c.key, "http://127.0.0.1:9", c.version);
        EXPECT_TRUE(logs.contains(c.line));
        // A later start with a key and a release version does not enable it.
        analytics::start("phc_key", "http://127.0.0.1:9", "0.69.0");
        capture("after");
        EXPECT_TRUE(recorder_.sinks_made().empty());
        EXPECT_TRUE(recorder_.events().empty());
    }
}

// The development version is matched whole, neither as a prefix nor by its number part:
// "0.0.0-devx" and "0.0.0" both send.
TEST_F(Client, OnlyTheExactDevVersionIsADevelopmentBuild) {
    const std::vector<std::string> versions = {"0.0.0-devx", "0.0.0", "0.69.0"};
    for (const auto& version : versions) {
        SCOPED_TRACE(version);
        analytics::reset_for_tests();
        analytics::start("phc_key", "http://127.0.0.1:9", version);
        capture("e");
        // The recorder keeps its events across resets, so by the second pass there are several
        // named "e" and only the newest belongs to this version.
        EXPECT_EQ(recorder_.events().back().properties["version"], version);
    }
    // Three versions give three events and three sinks, one for each reset and start, which shows
    // that none of the versions was turned off.
    EXPECT_EQ(recorder_.named("e").size(), versions.size());
    EXPECT_EQ(recorder_.sinks_made().size(), versions.size());
    EXPECT_EQ(recorder_.sinks_made().back(),
              std::make_pair(std::string("phc_key"), std::string("http://127.0.0.1:9")));
}

TEST_F(Client, ConfigurationOverridesTheKeyAndHostTheStartIsGiven) {
    ::setenv("TOLVANE_ANALYTICS_KEY", "phc_override", 1);
    ::setenv("TOLVANE_ANALYTICS_HOST", "http://127.0.0.1:7//", 1);
    recorder_.start();
    ::unsetenv("TOLVANE_ANALYTICS_KEY");
    ::unsetenv("TOLVANE_ANALYTICS_HOST");
    ASSERT_EQ(recorder_.sinks_made().size(), 1u);
    EXPECT_EQ(recorder_.sinks_made()[0].first, "phc_override");
    EXPECT_EQ(recorder_.sinks_made()[0].second, "http://127.0.0.1:7");
}

// An empty key is the user's analytics switch turned off: the configured key may stand in only for
// a key the UI gives, never turn analytics back on.
TEST_F(Client, TheConfiguredKeyNeverOverridesTheUsersOffSwitch) {
    ::setenv("TOLVANE_ANALYTICS_KEY", "phc_override", 1);
    // This capture opens before the start so that the line it logs can be checked here. The queued
    // event and the later one must both vanish, as with any start that turns analytics off.
    LogCapture logs;
    capture("queued");
    analytics::start("", "http://127.0.0.1:9", "0.69.0");
    capture("after");
    ::unsetenv("TOLVANE_ANALYTICS_KEY");
    EXPECT_TRUE(logs.contains("[analytics] disabled for this run: no PostHog key (version 0.69.0)"));
    EXPECT_TRUE(recorder_.sinks_made().empty());
    EXPECT_TRUE(recorder_.events().empty());
}

// Queued events go out during the start, in the order they were captured and with their own
// properties, ahead of anything captured later.
TEST_F(Client, CapturesBeforeTheStartAreSentAfterIt) {
    capture("early", {{"n", 1}});
    EXPECT_TRUE(recorder_.events().empty());
    recorder_.start();
    capture("late");
    EXPECT_EQ(names(), (std::vector<std::string>{"early", "late"}));
    EXPECT_EQ(only("early").properties["n"], 1);
}

TEST_F(Client, QueueKeepsTheNewest64AndSaysHowManyItDropped) {
    // With room for 64, the 65th capture, e64, pushes out e0, and each later one pushes out the
    // next oldest. After e69 the six from e0 to e5 are gone.
    for (int i = 0; i < 70; ++i) capture("e" + std::to_string(i));
    recorder_.start();

    // 70 - 64 = 6, so the survivors run from e6 to e69 and keep their order.
    std::vector<std::string> expected;
    for (int i = 6; i < 70; ++i) expected.push_back("e" + std::to_string(i));
    EXPECT_EQ(names(), expected);

    // The warning comes once, at the first overflow, to keep a long wait from flooding the log.
    // The total, 6 here, is only known at the start and is logged then.
    int drop_warnings = 0;
    for (const auto& line : logs_.lines())
        if (line.message.find("queued before init") != std::string::npos) {
            ++drop_warnings;
            EXPECT_EQ(line.level, logging::Level::warn);
            EXPECT_EQ(line.message,
                      "[analytics] 64 commands queued before init; dropping the oldest (capture) "
                      "\xE2\x80\x94 further drops are not logged");
        }
    EXPECT_EQ(drop_warnings, 1);
    EXPECT_TRUE(logs_.contains("[analytics] 6 commands were dropped before init"));
}

// The queue is not replayed strictly in order: the identify moves to the front, so A goes out
// under user-1 although it was captured first.
TEST_F(Client, QueuedIdentifyIsReplayedFirstSoQueuedCapturesGoOutUnderTheUser) {
    capture("A");
    analytics::submit(Identify{"user-1", nlohmann::json::object(), nlohmann::json::object()});
    analytics::set_feature_flags({"beta"});
    capture("B");
    recorder_.start();

    EXPECT_EQ(names(), (std::vector<std::string>{"$identify", "A", "B"}));
    // The flag was set after A was captured, yet A carries it too: a queued event gets its flags
    // when it is sent, not when it is captured. Neither event has the anonymous marker, since the
    // user is known by then.
    for (const auto& name : {"A", "B"}) {
        const auto event = only(name);
        EXPECT_EQ(event.distinct_id, "user-1");
        EXPECT_EQ(event.properties["$feature/beta"], true);
        EXPECT_FALSE(event.properties.contains("$process_person_profile"));
    }
}

// A second start makes no new sink, so its key and host have no effect, and the identity and the
// session go on as they were.
TEST_F(Client, ALaterStartOnlyChangesTheVersion) {
    recorder_.start("0.69.0");
    capture("before");
    recorder_.start("0.70.0");
    capture("after");
    EXPECT_EQ(recorder_.sinks_made().size(), 1u);
    const auto before = only("before");
    auto after = only("after");
    EXPECT_EQ(after.properties["version"], "0.70.0");
    // Putting the old version back lets one comparison cover all the other properties, the session
    // id among them.
    after.properties["version"] = "0.69.0";
    EXPECT_EQ(after.properties, before.properties);
    EXPECT_EQ(after.distinct_id, before.distinct_id);
}

// Puts `install.json` in the test's machine folder.
void put_install(const std::string& bytes) {
    // The file must be written before the start that is to read it. Truncating replaces an earlier
    // one, and the temporary stream closes, and so flushes, at the end of its statement.
    const auto folder = platform::app_data_dir() / "machine";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "install.json", std::ios::binary | std::ios::trunc) << bytes;
}

TEST_F(Client, InstallIdLastsOneRunWhenTheMachineStateCannotKeepIt) {
    put_install(R"({"version":2})");  // a newer build's file is never written
    recorder_.start();
    EXPECT_TRUE(logs_.contains("[analytics] install id not kept: "));
    // The id falls back to a random UUID that lives only as long as the run, so events still share
    // one anonymous id while the machine state stays without one.
    EXPECT_TRUE(std::regex_match(install_id(), UUID_V4));
    EXPECT_FALSE(machine::get().install_id);
}

TEST_F(Client, TheInstallIdIsKeptInTheMachineStateAcrossRuns) {
    put_install(R"({"installId":"kept-from-an-earlier-run"})");
    recorder_.start();
    // A stored id is used as it stands, with no check of its shape: this one is not a UUID.
    EXPECT_EQ(install_id(), "kept-from-an-earlier-run");
    EXPECT_FALSE(logs_.contains("[analytics] install id not kept: "));
}

TEST_F(Client, AFirstRunStoresTheIdItMakes) {
    recorder_.start();
    // The same id must appear in the events and in the machine state, or the next run would count
    // as another installation.
    const std::string made = install_id();
    EXPECT_TRUE(std::regex_match(made, UUID_V4));
    EXPECT_EQ(machine::get().install_id, made);
}

// ---- what every event carries ----

TEST_F(Client, EveryEventCarriesTheCommonProperties) {
    recorder_.start("0.69.0");
    capture("e", nlohmann::json::array({1, 2}));  // not an object: counts as {}
    // `$session_id` is the analytics session, which rotates, while `session_id` is the one from
    // observability and is compared with it directly. The count of 7 covers exactly the properties
    // checked above it, so a new common property has to be added to this test too.
    const auto props = only("e").properties;
    EXPECT_EQ(props["app"], "desktop");
    EXPECT_EQ(props["version"], "0.69.0");
    EXPECT_TRUE(std::regex_match(props["$session_id"].get<std::string>(), UUID_V7));
    EXPECT_EQ(props["session_id"], observability::session_id());
    EXPECT_EQ(props["os_version"], "12");
    EXPECT_EQ(props["os_version_major"], 12);
    EXPECT_EQ(props["$process_person_profile"], false);
    EXPECT_EQ(props.size(), 7u) << props.dump();
}

TEST_F(Client, TheSendersOwnValuesWin) {
    recorder_.start("0.69.0");
    // This first event goes out before any flags are set; the assertions look at "f", sent once
    // the client has a flag of the same name to compete with the sender's.
    capture("e", {{"app", "web"}, {"version", "9"}, {"os_version", "x"}, {"$feature/f", "mine"}});
    analytics::set_feature_flags({"f", "g"});
    capture("f", {{"app", "web"}, {"version", "9"}, {"os_version", "x"}, {"$feature/f", "mine"}});
    const auto props = only("f").properties;
    EXPECT_EQ(props["app"], "web");
    EXPECT_EQ(props["version"], "9");
    EXPECT_EQ(props["os_version"], "x");
    // Precedence is decided key by key: the sender's "x" replaces the version, but the major
    // number still comes from the reader's "12", not from the sender's text.
    EXPECT_EQ(props["os_version_major"], 12);
    EXPECT_EQ(props["$feature/f"], "mine");
    EXPECT_EQ(props["$feature/g"], true);
}

// An empty `major` means that the property must be absent, not that it is null or zero.
struct OsCase {
    std::optional<std::string> version;
    std::optional<std::uint32_t> major;
};

// The digits before the first other character count, so "15.3.1" gives 15 and "beta1" gives
// nothing. 4294967295 is the largest 32-bit value; one more drops the major number, while the full
// version text is still sent.
TEST_F(Client, OsVersionMajorIsItsLeadingNumberWhenThatFits32Bits) {
    const std::vector<OsCase> cases = {{"15.3.1", 15},       {"12", 12},
                                       {"beta1", std::nullopt}, {"4294967295.1", 4294967295u},
                                       {"4294967296", std::nullopt}, {std::nullopt, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version.value_or("(none)"));
        analytics::reset_for_tests();
        // The version is read at the start, so it has to be set between the reset and `start`.
        os_version_ = c.version;
        recorder_.start();
        capture("e");
        const auto props = recorder_.events().back().properties;
        if (c.version) {
            EXPECT_EQ(props["os_version"], *c.version);
        } else {
            EXPECT_FALSE(props.contains("os_version"));
        }
        if (c.major) {
            EXPECT_EQ(props["os_version_major"], *c.major);
        } else {
            EXPECT_FALSE(props.contains("os_version_major"));
        }
    }
}

TEST_F(Client, OsVersionIsReadOncePerStart) {
    int reads = 0;
    // This replaces the fixture's reader with one that counts. Five captures must not raise the
    // count above the single read made by the start.
    analytics::set_os_version_reader([&] {
        ++reads;
        return std::optional<std::string>("12");
    });
    recorder_.start();
    for (int i = 0; i < 5; ++i) capture("e");
    EXPECT_EQ(reads, 1);
}

TEST_F(Client, TheRealOsVersionIsVersionIdOfOsRelease) {
    // Passing null brings back the real reader, so the result depends on the machine that runs the
    // test.
    analytics::set_os_version_reader(nullptr);
    recorder_.start();
    capture("e");
    const auto props = only("e").properties;
    const auto expected = observability::os_release_version();
    // The skip also leaves the test here, which keeps `*expected` below from reading an empty
    // optional.
    if (!expected) GTEST_SKIP() << "this machine's os-release has no VERSION_ID";
    EXPECT_EQ(props["os_version"], *expected);
    if (*expected == "12") {
        EXPECT_EQ(props["os_version_major"], 12);
    }
}

// ---- identity ----

TEST_F(Client, AnonymousCapturesLoseTheirPersonValuesAndIdentifiedOnesKeepThemWithGroups) {
    recorder_.start();
    const nlohmann::json props = {{"$set", {{"a", 1}}}, {"$set_once", {{"b", 2}}}, {"k", "v"}};
    // The group is set while anonymous: it is remembered but left off "anon", and then goes out
    // with "known" without being sent again.
    analytics::submit(Group{"organization", "org-1"});
    capture("anon", props);
    analytics::submit(Identify{"user-1", nlohmann::json::object(), nlohmann::json::object()});
    capture("known", props);

    const auto anon = only("anon");
    EXPECT_FALSE(anon.properties.contains("$set"));
    EXPECT_FALSE(anon.properties.contains("$set_once"));
    // An anonymous event is marked to create no person profile, so its `$set` and `$set_once` are
    // removed as well. Ordinary properties such as "k" are untouched.
    EXPECT_EQ(anon.properties["$process_person_profile"], false);
    EXPECT_EQ(anon.properties["k"], "v");
    EXPECT_TRUE(anon.groups.empty());

    const auto known = only("known");
    EXPECT_EQ(known.distinct_id, "user-1");
    EXPECT_EQ(known.properties["$set"], props["$set"]);
    EXPECT_EQ(known.properties["$set_once"], props["$set_once"]);
    EXPECT_FALSE(known.properties.contains("$process_person_profile"));
    EXPECT_EQ(known.groups, (analytics::Groups{{"organization", "org-1"}}));
}

TEST_F(Client, IdentifySendsOnceAndNamesTheAnonymousIdOnlyWhenComingFromIt) {
    recorder_.start();
    const auto anonymous = install_id();
    // Of the three calls the second sends nothing, because user-1 is already the identity, and its
    // new name is lost with it. The third moves from one user to another, so there is no anonymous
    // id to link.
    analytics::submit(Identify{"user-1", {{"name", "Ann"}}, {{"first", "x"}}});
    analytics::submit(Identify{"user-1", {{"name", "Other"}}, nullptr});
    analytics::submit(Identify{"user-2", "not an object", nullptr});

    const auto identifies = recorder_.named("$identify");
    ASSERT_EQ(identifies.size(), 2u);
    const auto& first = identifies[0];
    EXPECT_EQ(first.distinct_id, "user-1");
    EXPECT_EQ(first.properties["$anon_distinct_id"], anonymous);
    // The OS properties are merged into `$set`, where they can change over time, and not into
    // `$set_once`, which goes out just as it was given.
    EXPECT_EQ(first.properties["$set"],
              (nlohmann::json{{"name", "Ann"}, {"os_version", "12"}, {"os_version_major", 12}}));
    EXPECT_EQ(first.properties["$set_once"], (nlohmann::json{{"first", "x"}}));
    EXPECT_EQ(first.properties["app"], "desktop");
    EXPECT_FALSE(first.properties.contains("$process_person_profile"));
    EXPECT_TRUE(first.groups.empty());

    const auto& second = identifies[1];
    EXPECT_EQ(second.distinct_id, "user-2");
    EXPECT_FALSE(second.properties.contains("$anon_distinct_id"));
    // A person value that is not an object becomes the OS properties alone.
    EXPECT_EQ(second.properties["$set"],
              (nlohmann::json{{"os_version", "12"}, {"os_version_major", 12}}));
    // No OS properties are added here, so the null stays null and does not turn into an empty
    // object.
    EXPECT_TRUE(second.properties["$set_once"].is_null());
}

// With no OS version there is nothing to merge, so even a string or an array goes out as it came.
// With a known version the same kind of value would be replaced by an object, as the test above
// shows.
TEST_F(Client, PersonValuesPassUnchangedWhenTheOsVersionIsUnknown) {
    os_version_ = std::nullopt;
    recorder_.start();
    analytics::submit(Identify{"user-1", "plain", nullptr});
    analytics::submit(SetPersonProps{nlohmann::json::array({1})});
    EXPECT_EQ(only("$identify").properties["$set"], "plain");
    EXPECT_EQ(only("$set").properties["$set"], nlohmann::json::array({1}));
}

TEST_F(Client, SetPersonPropsNeedsAnIdentifiedUser) {
    recorder_.start();
    // While anonymous this is dropped and not kept for later: after the identify below, `only`
    // must find the second call's event alone.
    analytics::submit(SetPersonProps{{{"plan", "pro"}}});
    EXPECT_TRUE(recorder_.named("$set").empty());

    analytics::submit(Group{"organization", "org-1"});
    analytics::submit(Identify{"user-1", nullptr, nullptr});
    analytics::submit(SetPersonProps{{{"plan", "pro"}}});
    const auto set = only("$set");
    EXPECT_EQ(set.distinct_id, "user-1");
    EXPECT_EQ(set.properties["$set"],
              (nlohmann::json{{"plan", "pro"}, {"os_version", "12"}, {"os_version_major", 12}}));
    EXPECT_EQ(set.groups, (analytics::Groups{{"organization", "org-1"}}));
    EXPECT_FALSE(set.properties.contains("$process_person_profile"));
}

// The client remembers which alias it sent for the current identity, so a repeat is silent. A
// reset forgets it, and the same user can send it again after identifying anew.
TEST_F(Client, AliasIsSentOncePerIdentityAndNeverWhileAnonymous) {
    recorder_.start();
    analytics::submit(Alias{"ann@example.com"});
    EXPECT_TRUE(recorder_.named("$create_alias").empty());

    analytics::submit(Identify{"user-1", nullptr, nullptr});
    analytics::submit(Alias{"ann@example.com"});
    analytics::submit(Alias{"ann@example.com"});
    // Three calls so far leave one event: the first was dropped as anonymous and the third was a
    // repeat.
    ASSERT_EQ(recorder_.named("$create_alias").size(), 1u);
    const auto alias = recorder_.named("$create_alias")[0];
    EXPECT_EQ(alias.distinct_id, "user-1");
    EXPECT_EQ(alias.properties["distinct_id"], "user-1");
    EXPECT_EQ(alias.properties["alias"], "ann@example.com");
    EXPECT_EQ(alias.properties["app"], "desktop");

    analytics::submit(Reset{});
    analytics::submit(Alias{"ann@example.com"});
    EXPECT_EQ(recorder_.named("$create_alias").size(), 1u);
    analytics::submit(Identify{"user-1", nullptr, nullptr});
    analytics::submit(Alias{"ann@example.com"});
    EXPECT_EQ(recorder_.named("$create_alias").size(), 2u);
}

TEST_F(Client, ResetReturnsToTheInstallIdWithANewSessionAndNoFlagsOrGroups) {
    recorder_.start();
    const auto anonymous = install_id();
    analytics::submit(Identify{"user-1", nullptr, nullptr});
    analytics::set_feature_flags({"beta"});
    analytics::submit(Group{"organization", "org-1"});
    capture("before");
    // The reset undoes the identity, the flags, the groups and the session together, but the
    // install id survives it, so anonymous events before and after share one id.
    analytics::submit(Reset{});
    capture("after");
    analytics::submit(Identify{"user-1", nullptr, nullptr});
    capture("again");

    const auto before = only("before");
    const auto after = only("after");
    EXPECT_EQ(before.properties["$feature/beta"], true);
    EXPECT_EQ(after.distinct_id, anonymous);
    EXPECT_NE(after.properties["$session_id"], before.properties["$session_id"]);
    EXPECT_FALSE(after.properties.contains("$feature/beta"));
    EXPECT_EQ(after.properties["$process_person_profile"], false);
    // Identifying the same user again does not bring the old group back; it has to be submitted
    // anew.
    EXPECT_TRUE(only("again").groups.empty());
    // Identifying again after the reset names the anonymous id again.
    EXPECT_EQ(recorder_.named("$identify").back().properties["$anon_distinct_id"], anonymous);
}

TEST_F(Client, CaptureForGoesOutUnderItsOwnUserAndGroups) {
    recorder_.start();
    analytics::set_feature_flags({"beta"});
    analytics::submit(Group{"organization", "remembered"});
    // The client itself is still anonymous here. Because the event names its own user, it keeps
    // `$set` and goes without the anonymous marker, and its groups replace the remembered one and
    // are not merged with it. Flags and common properties are added as usual.
    analytics::capture_event_for("user_signed_in", "user-9", {{"organization", "org-9"}},
                                 {{"$set", {{"email", "n@example.com"}}}});
    const auto event = only("user_signed_in");
    EXPECT_EQ(event.distinct_id, "user-9");
    EXPECT_EQ(event.groups, (analytics::Groups{{"organization", "org-9"}}));
    EXPECT_EQ(event.properties["$set"], (nlohmann::json{{"email", "n@example.com"}}));
    EXPECT_FALSE(event.properties.contains("$process_person_profile"));
    EXPECT_EQ(event.properties["$feature/beta"], true);
    EXPECT_EQ(event.properties["app"], "desktop");
}

// ---- sessions ----

TEST_F(Client, SessionRotatesAfterMoreThan30IdleMinutesOrAfter24Hours) {
    recorder_.start();
    // The lookup goes through `only`, so every capture in this test needs a name of its own; hence
    // the numbered names in the loop.
    auto session_of = [&](const std::string& name) {
        return only(name).properties["$session_id"].get<std::string>();
    };
    capture("a");
    advance(1800s);
    capture("b");
    EXPECT_EQ(session_of("a"), session_of("b"));
    // Exactly 1800 seconds of idling kept the session; half a second more ends it. The comparison
    // must therefore be strict and must not round to whole seconds.
    advance(1800s + 500ms);
    capture("c");
    EXPECT_NE(session_of("b"), session_of("c"));

    // Every 10 minutes from "c": one id until 24 hours after "c" began the session.
    std::string current = session_of("c");
    int rotations = 0;
    // 6 * 24 steps of 10 minutes make 1440 minutes. No gap comes near the 30 idle minutes, so only
    // the session's age can rotate it, and that must happen at the last step. Unlike the idle
    // limit, the age limit takes effect at exactly 24 hours.
    for (int i = 1; i <= 6 * 24; ++i) {
        advance(10min);
        const auto name = "t" + std::to_string(i);
        capture(name);
        const auto id = session_of(name);
        if (id != current) {
            ++rotations;
            EXPECT_EQ(i, 6 * 24) << "rotated after " << i * 10 << " minutes";
            current = id;
        }
    }
    // The check inside the loop runs only when an id changes, so without this count a session that
    // did not rotate would pass.
    EXPECT_EQ(rotations, 1);
}

TEST_F(Client, AClockThatGoesBackDoesNotRotate) {
    recorder_.start();
    capture("a");
    // Going back by more than both limits shows that a negative gap counts neither as idling nor
    // as age.
    advance(-48h);
    capture("b");
    EXPECT_EQ(only("a").properties["$session_id"], only("b").properties["$session_id"]);
}

// ---- shutdown, MCP tool calls, first touch ----

TEST_F(Client, QuitBeforeTheStartReturnsAtOnceAndQuitAfterItShutsTheSinkDown) {
    capture("queued");
    // Without a sink there is nothing to flush, so this call must not wait. It also does not end
    // the client, since the start after it still makes a sink for the second shutdown to close.
    analytics::shutdown();
    EXPECT_EQ(recorder_.shutdowns(), 0);
    recorder_.start();
    analytics::shutdown();
    EXPECT_EQ(recorder_.shutdowns(), 1);
    EXPECT_FALSE(logs_.contains("quit flush timed out"));
}

TEST_F(Client, McpToolCallLinesBecomeEventsWhenTheyHaveProperties) {
    recorder_.start();
    const nlohmann::json props = {{"tool", "read"}, {"server", "fs"}, {"duration_ms", 12}};
    // Only the first line has an object under "properties". A string and a missing key each log a
    // warning and send nothing, which is why `only` finds one event and the warnings number 2.
    analytics::mcp::on_tool_call({{"event", "mcp_tool_call"}, {"properties", props}});
    analytics::mcp::on_tool_call({{"event", "mcp_tool_call"}, {"properties", "no"}});
    analytics::mcp::on_tool_call({{"event", "mcp_tool_call"}});

    const auto event = only("$mcp_tool_call");
    // Only the given keys are compared, because the event also carries the common properties.
    for (const auto& [key, value] : props.items()) EXPECT_EQ(event.properties[key], value) << key;
    int warnings = 0;
    for (const auto& m : logs_.messages())
        warnings += m == "[analytics] an mcp_tool_call line without properties";
    EXPECT_EQ(warnings, 2);
}

// The key is the kind followed by "_desktop_at", and the time passes through as text. This needs
// no client, so the test runs without the fixture.
TEST(FirstTouch, NamesTheDesktopMomentOfTheKind) {
    EXPECT_EQ(analytics::first_touch("first_workspace_opened", "2026-03-04T05:06:07Z"),
              (nlohmann::json{{"first_workspace_opened_desktop_at", "2026-03-04T05:06:07Z"}}));
}

}  // namespace
