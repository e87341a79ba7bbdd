// The install registry: one install per id, holds for removal, the events every window gets, the
// analytics of each ending, progress messages on a command's channel, and `active_installs`.
// ctest label: installer
#include "installs/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.h"
#include "installs/commands.h"
#include "installs/report.h"
#include "lib/managed.h"
#include "platform/calls.h"
#include "runtime/install_event.h"
#include "support/analytics_recorder.h"
#include "support/command_call.h"
#include "support/event_recorder.h"

namespace {
namespace registry_test {

using installs::InstallRegistry;
using nlohmann::json;
using runtime::EventSink;
using runtime::InstallEvent;
using testing_support::RecordingEventSink;

// Gives each test a fresh registry, a recording window sink and an analytics recorder. Tests start
// installs through the registry, end them by dropping guards, then read both recorders, which hold
// the events and reports in the order they came.
class InstallRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sink joins before analytics start, so it also records the "install-changed" which
        // that start announces. Tests therefore look events up by name and never expect an empty
        // recorder.
        platform::add_event_sink(windows_);
        analytics_.start();
    }
    // The registration sits with the platform, not the fixture, so it is undone here with the same
    // pointer. Guards local to a test body are gone before TearDown runs, so their "install-done"
    // is still recorded.
    void TearDown() override { platform::remove_event_sink(windows_); }

    // Returns the payloads of one event in delivery order, and checks along the way that each was
    // sent to all windows. A failed check does not stop the loop, so the caller still gets the
    // full list.
    std::vector<json> payloads(const std::string& event) const {
        std::vector<json> out;
        for (const auto& e : windows_->named(event)) {
            EXPECT_FALSE(e.window.has_value()) << "sent to one window only";
            out.push_back(e.payload);
        }
        return out;
    }
    std::vector<analytics::Event> analytics_named(std::string_view name) const {
        return analytics_.named(std::string(name));
    }

    std::shared_ptr<RecordingEventSink> windows_ = std::make_shared<RecordingEventSink>();
    testing_support::AnalyticsRecorder analytics_;
    InstallRegistry registry_;
};

TEST_F(InstallRegistryTest, OneInstallPerIdUntilItsGuardIsDropped) {
    auto first = registry_.begin("claude-code", installs::KIND_HARNESS, installs::PHASE_INSTALLING);
    ASSERT_TRUE(first.has_value());
    // A second begin for a running id is refused with an empty optional, not an error.
    EXPECT_FALSE(registry_.begin("claude-code", installs::KIND_HARNESS, installs::PHASE_INSTALLING).has_value());
    // The guard is a temporary, so this install ends with the statement; its opening progress
    // event stays recorded and is counted below.
    EXPECT_TRUE(registry_.begin("codex", installs::KIND_HARNESS, installs::PHASE_INSTALLING).has_value());

    // Only the two installs that began were announced, each with its fresh record.
    auto progress = payloads("install-progress");
    ASSERT_EQ(progress.size(), 2u);
    // Comparing the dumped text pins the zero counters too. The payload is plain json, which sorts
    // its keys, hence the alphabetical order.
    EXPECT_EQ(progress[0].dump(),
              R"({"id":"claude-code","kind":"harness","phase":"installing","received":0,"total":0})");
    EXPECT_EQ(first->id(), "claude-code");

    // Dropping the guard ends the install and frees the id, which the next begin needs.
    first.reset();
    EXPECT_TRUE(registry_.begin("claude-code", installs::KIND_HARNESS, installs::PHASE_INSTALLING).has_value());
}

TEST_F(InstallRegistryTest, AHoldAndAnInstallExcludeEachOther) {
    {
        // The hold lasts until the closing brace. While it lives it refuses another hold as well
        // as a begin; once it is gone, the begin after the block succeeds.
        auto hold = registry_.hold("gemini");
        ASSERT_TRUE(hold.has_value());
        EXPECT_FALSE(registry_.hold("gemini").has_value());
        EXPECT_FALSE(registry_.begin("gemini", installs::KIND_HARNESS, "installing").has_value());
        registry_.set("gemini", 5, 10, "downloading");  // a held id has no record to update
        EXPECT_TRUE(registry_.active_installs().empty());
    }
    // (the analytics start announces "install-changed" for its install id; not the registry's)
    EXPECT_TRUE(windows_->named("install-progress").empty() && windows_->named("install-done").empty()) << "holds emit nothing";

    auto guard = registry_.begin("gemini", installs::KIND_HARNESS, "installing");
    ASSERT_TRUE(guard.has_value());
    // The exclusion also works the other way: a running install refuses a hold until its guard is
    // reset.
    EXPECT_FALSE(registry_.hold("gemini").has_value());
    guard.reset();
    EXPECT_TRUE(registry_.hold("gemini").has_value());
}

TEST_F(InstallRegistryTest, TheRefusalOfARemovalNamesTheTool) {
    EXPECT_EQ(installs::installing_now_text("claude-code"),
              "claude-code is installing right now \xE2\x80\x94 try again once it finishes.");
}

TEST_F(InstallRegistryTest, AnUnmarkedGuardEndsAsAFailureAtItsLastPhase) {
    // The guard is dropped at once with nothing set on it, so this install ends as failed while
    // still in its first phase.
    registry_.begin("llama-server", installs::KIND_RUNTIME, installs::PHASE_INSTALLING).reset();
    {
        auto guard = registry_.begin("codex", installs::KIND_HARNESS, installs::PHASE_INSTALLING);
        // Moves the recorded phase on before the guard drops; the failure's reason is taken from
        // it, so this one reads "downloading" where the first reads "installing".
        registry_.set("codex", 10, 0, "downloading");
    }

    auto done = payloads("install-done");
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].dump(),
              R"({"id":"llama-server","kind":"runtime","ok":false,"previousVersion":null,"version":null,"worked":false})");
    auto failed = analytics_named(installs::FAILED_EVENT);
    ASSERT_EQ(failed.size(), 2u);
    // Only a harness reports its own id as the backend; the runtime llama-server is reported as
    // "mastra".
    EXPECT_EQ(failed[0].properties["backend"], "mastra");
    EXPECT_EQ(failed[0].properties["reason"], "installing");
    EXPECT_EQ(failed[1].properties["backend"], "codex");
    EXPECT_EQ(failed[1].properties["kind"], "harness");
    EXPECT_EQ(failed[1].properties["id"], "codex");
    EXPECT_EQ(failed[1].properties["reason"], "downloading");
    EXPECT_TRUE(analytics_named(installs::COMPLETED_EVENT).empty());
    EXPECT_TRUE(registry_.active_installs().empty()) << "no stale entry";
}

TEST_F(InstallRegistryTest, AWorkingUpdateReportsTheNewVersion) {
    {
        auto guard = registry_.begin("claude-code", installs::KIND_HARNESS, installs::PHASE_INSTALLING);
        // The outcome is written on the guard's fields and goes out when it is dropped. A guard
        // left without ok set counts as a failure, so ok has to be set before the scope ends.
        guard->previous_version = "1.0.0";
        guard->version = "1.1.0";
        guard->worked = true;
        guard->ok = true;
    }
    auto done = payloads("install-done");
    ASSERT_EQ(done.size(), 1u);
    // The initialiser is positional: id, kind, ok, worked, version, previous version. The last two
    // are both optional strings, so swapping them would still compile. to_json keeps this written
    // key order.
    EXPECT_EQ(installs::InstallDone({"claude-code", "harness", true, true, "1.1.0", "1.0.0"}).to_json().dump(),
              R"({"id":"claude-code","kind":"harness","ok":true,"worked":true,"version":"1.1.0","previousVersion":"1.0.0"})");
    // The recorded payload has its keys sorted, so it is compared by value and not as text.
    EXPECT_EQ(done[0], json::parse(R"({"id":"claude-code","kind":"harness","ok":true,"worked":true,
                                       "version":"1.1.0","previousVersion":"1.0.0"})"));
    auto completed = analytics_named(installs::COMPLETED_EVENT);
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].properties["backend"], "claude-code");
    EXPECT_EQ(completed[0].properties["worked"], true);
    // True because a previous version was set; a first install, which has none, reports false even
    // though it worked.
    EXPECT_EQ(completed[0].properties["updated"], true);
    EXPECT_EQ(completed[0].properties["version"], "1.1.0");
    EXPECT_TRUE(analytics_named(installs::FAILED_EVENT).empty());
}

// Checks the property builders alone, without a registry. A kind of exactly "harness" makes the id
// the backend, and "Harness" does not. A missing version is left out of the properties, whereas
// "install-done" carries it as null.
TEST(InstallReportProps, FollowTheTable) {
    struct PropsCase {
        const char* name;
        json props;
        const char* expected;
    };
    const std::vector<PropsCase> cases = {
        {"runtime no-op has no version",
         installs::completed_props({"llama-server", "runtime", true, false, std::nullopt, std::nullopt}),
         R"({"backend":"mastra","id":"llama-server","kind":"runtime","updated":false,"worked":false})"},
        {"harness first install",
         installs::completed_props({"codex", "harness", true, true, "0.5.0", std::nullopt}),
         R"({"backend":"codex","id":"codex","kind":"harness","updated":false,"version":"0.5.0","worked":true})"},
        {"model is not a harness", installs::failed_props("qwen-3b", "model", "downloading"),
         R"({"backend":"mastra","id":"qwen-3b","kind":"model","reason":"downloading"})"},
        {"kind compared exactly", installs::failed_props("gemini", "Harness", "unknown"),
         R"({"backend":"mastra","id":"gemini","kind":"Harness","reason":"unknown"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.props.dump(), c.expected);
    }
}

// These two reports concern installs that never got a guard, so analytics hear of them but no
// window is told of a start or an end.
TEST_F(InstallRegistryTest, UnclaimedReportsGoToAnalyticsOnly) {
    installs::report_unclaimed_no_op("claude-code", installs::KIND_HARNESS);
    installs::report_unclaimed_failure("llama-server", installs::KIND_RUNTIME, "manifest_unavailable");
    auto completed = analytics_named(installs::COMPLETED_EVENT);
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].properties["worked"], false);
    EXPECT_EQ(completed[0].properties["updated"], false);
    auto failed = analytics_named(installs::FAILED_EVENT);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].properties["reason"], "manifest_unavailable");
    EXPECT_EQ(failed[0].properties["backend"], "mastra");
    EXPECT_TRUE(windows_->named("install-progress").empty() && windows_->named("install-done").empty());
}

// A window that reacts to a failed `install-done` by asking again gets an install of its own: the
// id has left the registry before the event goes out.
class RetryingWindow : public platform::EventSink {
public:
    explicit RetryingWindow(InstallRegistry& registry) : registry_(registry) {}
    void deliver(const std::optional<std::string>&, std::string_view event, const json& payload) override {
        // The event name is tested first because operator[] on a const json needs the key to
        // exist, and other events need not carry "ok". The flag limits the window to a single
        // retry.
        if (event != "install-done" || payload["ok"] != false || retried_) return;
        // Set before begin, which announces the new install to the registered windows and so
        // re-enters deliver on this object.
        retried_ = true;
        listed_during_done_ = registry_.active_installs().size();
        // Runs inside the registry's own announcement of the ending, so that announcement must not
        // be made under a lock that active_installs or begin also takes.
        retry_ = registry_.begin(payload["id"].get<std::string>(), payload["kind"].get<std::string>(), "installing");
        got_guard_ = retry_.has_value();
    }
    InstallRegistry& registry_;
    bool retried_ = false;
    bool got_guard_ = false;
    // Starts at a count this test cannot reach, so the expected 0 shows that the handler really
    // ran and looked.
    std::size_t listed_during_done_ = 99;
    // Keeps the retry running after deliver returns; a local guard would end it inside the
    // handler.
    std::optional<installs::InstallGuard> retry_;
};

TEST_F(InstallRegistryTest, ARetryFromTheHandlerOfAFailedEndGetsItsOwnInstall) {
    auto window = std::make_shared<RetryingWindow>(registry_);
    platform::add_event_sink(window);
    registry_.begin("claude-code", installs::KIND_HARNESS, installs::PHASE_INSTALLING).reset();
    // The window leaves before its retry is dropped below, so it does not hear of that second
    // failed ending.
    platform::remove_event_sink(window);

    EXPECT_TRUE(window->retried_);
    EXPECT_EQ(window->listed_during_done_, 0u);
    EXPECT_TRUE(window->got_guard_);
    ASSERT_EQ(registry_.active_installs().size(), 1u);
    // The analytics of the first ending still name its own phase.
    auto failed = analytics_named(installs::FAILED_EVENT);
    // Only the first install has ended at this point; the retry is still held by the window.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].properties["reason"], "installing");
    window->retry_.reset();
    EXPECT_TRUE(registry_.active_installs().empty());
}

TEST_F(InstallRegistryTest, ConcurrentBeginsGiveOneGuard) {
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> guards{0};
        // Lets both threads go together, so the two begins really compete for the id.
        std::barrier start(2);
        // The guards outlive the threads. Were each dropped inside its thread, the loser could
        // begin after the winner had ended and both would count. Each thread writes only its own
        // slot.
        std::vector<std::optional<installs::InstallGuard>> held(2);
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                held[i] = registry_.begin("codex", installs::KIND_HARNESS, "installing");
                if (held[i]) guards++;
            });
        for (auto& t : threads) t.join();
        ASSERT_EQ(guards.load(), 1) << "round " << round;
    }
    // The winning guard drops at the end of each round, which frees "codex" for the next one and
    // sends one ending: 50 rounds, 50 events.
    EXPECT_EQ(payloads("install-done").size(), 50u);
}

// --- progress messages ---------------------------------------------------------------------------

TEST(InstallEventLines, FollowTheTable) {
    struct LineCase {
        InstallEvent event;
        const char* line;
    };
    // Events without details have no "data" key, and an unknown total is written as null. A byte
    // that is not valid UTF-8 becomes the replacement character instead of making the dump throw.
    const std::vector<LineCase> cases = {
        {InstallEvent::resolving(), R"({"event":"resolving"})"},
        {InstallEvent::downloading(42, 100), R"({"event":"downloading","data":{"received":42,"total":100}})"},
        {InstallEvent::downloading(0, std::nullopt), R"({"event":"downloading","data":{"received":0,"total":null}})"},
        {InstallEvent::verifying(), R"({"event":"verifying"})"},
        {InstallEvent::extracting(), R"({"event":"extracting"})"},
        {InstallEvent::done(), R"({"event":"done"})"},
        {InstallEvent::failed("sha256 mismatch \"x\""), R"({"event":"failed","data":{"message":"sha256 mismatch \"x\""}})"},
        {InstallEvent::failed("bad \xFF byte"), "{\"event\":\"failed\",\"data\":{\"message\":\"bad \xEF\xBF\xBD byte\"}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(c.event.line(), c.line);
    }
}

class RecordingChannel : public platform::ChannelSink {
public:
    void channel_message(std::uint32_t channel, const json& message) override {
        messages.emplace_back(channel, message);
    }
    std::vector<std::pair<std::uint32_t, json>> messages;
};

TEST_F(InstallRegistryTest, ChannelMessagesMoveTheRegistryAlong) {
    auto guard = registry_.begin("claude-code", installs::KIND_HARNESS, installs::PHASE_INSTALLING);
    auto channel = std::make_shared<RecordingChannel>();
    EventSink sink = EventSink::to_channel(&registry_, "claude-code", platform::Channel(channel, 7));

    sink.send(InstallEvent::resolving());
    // An unknown total reaches the channel as null but is listed by the registry as 0.
    sink.send(InstallEvent::downloading(512, std::nullopt));
    auto listed = registry_.active_installs();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].to_json().dump(),
              R"({"id":"claude-code","kind":"harness","received":512,"total":0,"phase":"downloading"})");
    sink.send(InstallEvent::downloading(1024, 2048));
    sink.send(InstallEvent::verifying());
    sink.send(InstallEvent::done());  // leaves the registry to the guard

    ASSERT_EQ(channel->messages.size(), 5u);
    EXPECT_EQ(channel->messages[0].first, 7u);
    EXPECT_EQ(channel->messages[1].second, json::parse(R"({"event":"downloading","data":{"received":512,"total":null}})"));
    EXPECT_EQ(channel->messages[4].second, json::parse(R"({"event":"done"})"));

    std::vector<std::string> phases;
    for (const auto& p : payloads("install-progress")) phases.push_back(p["phase"]);
    // The first phase comes from begin and the other four from the sends; done adds none. Index 3
    // is thus the second download report, the one with total 2048.
    EXPECT_EQ(phases, (std::vector<std::string>{"installing", "resolving", "downloading", "downloading", "verifying"}));
    EXPECT_EQ(payloads("install-progress")[3]["total"], 2048);
    EXPECT_EQ(registry_.active_installs()[0].phase, "verifying");
}

TEST_F(InstallRegistryTest, AGoneWindowOrAThrowingReceiverNeverStopsTheInstall) {
    auto guard = registry_.begin("gemini", installs::KIND_HARNESS, installs::PHASE_INSTALLING);
    // An empty weak pointer plays the closed window: the message has no receiver, yet the registry
    // still moves to "extracting".
    EventSink gone = EventSink::to_channel(&registry_, "gemini", platform::Channel(std::weak_ptr<platform::ChannelSink>(), 3));
    gone.send(InstallEvent::extracting());
    EventSink throwing(&registry_, "gemini", [](const InstallEvent&) { throw std::runtime_error("window closed"); });
    // The receiver's exception stays inside send. The failed event leaves the phase alone too, as
    // the next check shows, since the ending belongs to the guard.
    EXPECT_NO_THROW(throwing.send(InstallEvent::failed("x")));
    EXPECT_EQ(registry_.active_installs()[0].phase, "extracting");

    std::vector<std::string> lines;
    EventSink to_lines = EventSink::to_lines(nullptr, "gemini", [&](const std::string& l) { lines.push_back(l); });
    to_lines.send(InstallEvent::verifying());
    EXPECT_EQ(lines, (std::vector<std::string>{R"({"event":"verifying"})"}));
    EXPECT_EQ(registry_.active_installs()[0].phase, "extracting") << "a sink without a registry updates none";
}

// --- the command ---------------------------------------------------------------------------------

TEST(ActiveInstallsCommand, ListsWhatRuns) {
    // Managed objects are shared by the whole process, so they are cleared before and after to
    // keep this registry apart from other tests.
    tolvane::managed::clear();
    auto registry = std::make_shared<InstallRegistry>();
    tolvane::managed::manage(registry);
    tolvane::Commands commands;
    installs::register_commands(commands);

    auto empty = testing_support::call_command(commands, "active_installs");
    ASSERT_TRUE(empty.ok);
    // With nothing running the command answers an empty array, not null.
    EXPECT_EQ(empty.value.dump(), "[]");

    auto guard = registry->begin("llama-server", installs::KIND_RUNTIME, installs::PHASE_INSTALLING);
    registry->set("llama-server", 3, 9, "downloading");
    auto listed = testing_support::call_command(commands, "active_installs");
    ASSERT_TRUE(listed.ok);
    EXPECT_EQ(listed.value,
              json::parse(R"([{"id":"llama-server","kind":"runtime","received":3,"total":9,"phase":"downloading"}])"));
    guard.reset();
    tolvane::managed::clear();
}

}  // namespace registry_test
}  // namespace
