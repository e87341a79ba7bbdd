// The real sink against loopback fakes of the batch endpoint: what arrives, the bounded buffer,
// and the quit flush against an endpoint that never answers.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "analytics/analytics.h"
#include "analytics/sink.h"
#include "fakes/analytics_fake.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {

using analytics::Event;
using namespace std::chrono_literals;
using testing_support::LogCapture;

// Sends events over loopback HTTP to a fake batch endpoint and checks what it received. The
// HttpClient tests go through the shared client with submit, start and shutdown, while the
// HttpSink tests build a sink directly to set its limits or its host. Posting happens apart from
// the calling code, so each test first waits for the fake or shuts the sink down, and only then
// reads the events. The last test needs no endpoint and checks the conversion of one event to
// JSON.
std::vector<std::string> event_names(const std::vector<nlohmann::json>& events) {
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.value("event", std::string("?")));
    return names;
}

// The name is repeated as property n, and the last field, the groups, stays empty.
Event event(const std::string& name) { return Event{name, "install-1", {{"n", name}}, {}}; }

// Each test starts from a client that was never started and uses the real sink.
class HttpClient : public ::testing::Test {
protected:
    void SetUp() override { analytics::reset_for_tests(); }
    // TearDown runs before the members are destroyed, so the client is reset while the fake
    // endpoint and the temporary home still exist.
    void TearDown() override { analytics::reset_for_tests(); }

    testing_support::TempHome home_;
    LogCapture logs_;
    fakes::AnalyticsFake fake_;
};

TEST_F(HttpClient, BatchEndpointReceivesTheEventsWithTheKey) {
    // Submitted before the start, so this event has to pass through the queue and still arrive
    // first.
    analytics::submit(analytics::command::Capture{"queued", {{"k", "v"}}});
    // The host is given with a trailing slash, which must not keep the posts from reaching the
    // endpoint.
    analytics::start("phc_test", fake_.host() + "/", "0.69.0");
    analytics::submit(analytics::command::Group{"organization", "org-1"});
    analytics::submit(analytics::command::Identify{"user-1", nullptr, nullptr});
    analytics::submit(analytics::command::Capture{"after", nlohmann::json::object()});
    analytics::shutdown();
    // Four commands make three events, since the group sends none of its own. The assertion also
    // guards the indexing into events below.
    ASSERT_TRUE(fake_.wait_for_events(3));
    EXPECT_FALSE(logs_.contains("quit flush timed out"));

    // How the events are split into batches is left open, so the key is checked on every batch
    // that came.
    for (const auto& batch : fake_.batches()) {
        EXPECT_EQ(batch["api_key"], "phc_test");
        EXPECT_TRUE(batch["batch"].is_array());
    }
    const auto events = fake_.events();
    EXPECT_EQ(event_names(events), (std::vector<std::string>{"queued", "$identify", "after"}));
    const auto& queued = events[0];
    EXPECT_EQ(queued["properties"]["k"], "v");
    EXPECT_EQ(queued["properties"]["app"], "desktop");
    // This event was captured before the identify, so it goes out without a person profile.
    EXPECT_EQ(queued["properties"]["$process_person_profile"], false);
    EXPECT_TRUE(queued["distinct_id"].is_string());
    // The time comes from the running clock, so only its form is checked: UTC with exactly three
    // digits of milliseconds.
    EXPECT_TRUE(std::regex_match(queued["timestamp"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
    const auto& after = events[2];
    EXPECT_EQ(after["distinct_id"], "user-1");
    EXPECT_EQ(after["properties"]["$groups"], (nlohmann::json{{"organization", "org-1"}}));
}

TEST_F(HttpClient, QuitFlushAgainstAStalledEndpointGivesUpAtItsLimit) {
    analytics::start("phc_test", fake_.stalling_host(), "0.69.0");
    analytics::submit(analytics::command::Capture{"stuck", nlohmann::json::object()});
    // Shutdown must begin while a post is already hanging; otherwise the test would not be sure to
    // reach the time limit.
    ASSERT_TRUE(fake_.wait_for_held(1));

    analytics::shutdown();  // the quit limit, 2 s

    EXPECT_TRUE(logs_.contains("[analytics] quit flush timed out after 2s"));
    // Captures after the quit flush are not sent, and submitting still returns.
    analytics::submit(analytics::command::Capture{"late", nlohmann::json::object()});
    // Letting the held post finish delivers "stuck", and the list then shows that "late" did not
    // come with it.
    fake_.release();
    ASSERT_TRUE(fake_.wait_for_events(1));
    EXPECT_EQ(event_names(fake_.events()), (std::vector<std::string>{"stuck"}));
}

TEST(HttpSink, BufferDropsTheOldestEventsPastItsBound) {
    fakes::AnalyticsFake fake;
    analytics::HttpSinkOptions options;
    options.max_buffered = 3;
    // With one event per post the sender takes only e0 out of the buffer, and the other events
    // have to wait there.
    options.max_batch = 1;
    auto sink = analytics::make_http_sink("phc_test", fake.stalling_host(), options);

    sink->capture(event("e0"));
    // Without this wait e0 could still be in the buffer when the others arrive and be dropped as
    // the oldest.
    ASSERT_TRUE(fake.wait_for_held(1));  // the sender holds e0 in a post that does not end
    // The buffer takes e1 to e3, then e4 pushes out e1 and e5 pushes out e2, which leaves e3, e4
    // and e5.
    for (int i = 1; i <= 5; ++i) sink->capture(event("e" + std::to_string(i)));
    // The release has to come before the shutdown, which would otherwise wait on the held post.
    fake.release();

    EXPECT_TRUE(sink->shutdown(30s));
    EXPECT_EQ(event_names(fake.events()), (std::vector<std::string>{"e0", "e3", "e4", "e5"}));
    for (const auto& batch : fake.batches()) EXPECT_EQ(batch["batch"].size(), 1u);
}

TEST(HttpSink, FailedPostIsLoggedAndTheNextBatchStillGoes) {
    LogCapture logs;
    fakes::AnalyticsFake fake;
    // Nothing answers at the first host: the port of a server that has stopped.
    std::string closed_host;
    {
        // The inner scope destroys this server after its address is copied, so the port was valid
        // but no longer has a listener.
        fakes::AnalyticsFake gone;
        closed_host = gone.host();
    }
    auto dead = analytics::make_http_sink("phc_test", closed_host);
    dead->capture(event("lost"));
    // True means that the sink finished within the limit, not that the event was delivered: the
    // post failed here.
    EXPECT_TRUE(dead->shutdown(30s));
    // Only the fixed start of the message is compared, as the reason after the colon depends on
    // the system.
    EXPECT_TRUE(logs.contains("[analytics] a batch of 1 events was not sent: "));

    auto live = analytics::make_http_sink("phc_test", fake.host());
    live->capture(event("sent"));
    EXPECT_TRUE(live->shutdown(30s));
    EXPECT_EQ(event_names(fake.events()), (std::vector<std::string>{"sent"}));
}

TEST(WireEvent, CarriesGroupsAndLeavesOutWhatTheWriterRefuses) {
    // The bytes ff fe are not valid UTF-8, which the JSON writer refuses to serialize. Only that
    // property is left out; the rest of the event survives.
    Event e{"opened", "user-1",
            {{"good", "yes"}, {"bad", std::string("\xff\xfe")}, {"nested", {{"x", 1}}}},
            {{"organization", "org-1"}, {"team", "t-2"}}};
    // 1,700,000,000 seconds after the epoch is 22:13:20 UTC on 14 November 2023, and the remaining
    // 123 ms become the fraction.
    const auto wire = analytics::wire_event(e, std::chrono::system_clock::time_point(1'700'000'000'123ms));
    EXPECT_EQ(wire["event"], "opened");
    EXPECT_EQ(wire["distinct_id"], "user-1");
    EXPECT_EQ(wire["timestamp"], "2023-11-14T22:13:20.123Z");
    // Comparing the whole object proves that "bad" is absent and that the groups travel inside the
    // properties, under $groups.
    EXPECT_EQ(wire["properties"],
              (nlohmann::json{{"good", "yes"},
                              {"nested", {{"x", 1}}},
                              {"$groups", {{"organization", "org-1"}, {"team", "t-2"}}}}));
}

}  // namespace
