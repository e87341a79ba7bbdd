// The sidecar's end in the middle of a turn: killed from outside (the windows are told and one
// exit report goes out), ended while a process it started still holds its output open (noticed
// all the same), or stopped on request (only logged); either way the turn it was running ends as
// aborted with an "interrupted" notice in the transcript and in its window.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sidecar/sidecar.h"
#include "sidecar_events/reader.h"
#include "support/sidecar_harness.h"

namespace {
namespace exit_flow_test {

using nlohmann::json;
using testing_support::SidecarHarness;

class ExitFlow : public ::testing::Test {
protected:
    // Starts `@fake hang` in C and waits until its running tool block reached w1.
    std::string start_hanging_turn() {
        const std::string q = h.next_query_id();
        EXPECT_TRUE(h.send({h.query(q, "@fake hang")}));
        EXPECT_TRUE(h.wait_window_event(SidecarHarness::W1, "block", q)) << "the hanging turn never showed";
        EXPECT_TRUE(h.wait_log_record("blk"));
        return q;
    }

    // The end of C's log: an aborted `end` and then the "interrupted" notice.
    void expect_interrupted_in_log() {
        ASSERT_TRUE(h.wait_log_record("note"));
        const auto records = h.log_records();
        ASSERT_GE(records.size(), 2u);
        const json& end = records[records.size() - 2];
        const json& note = records.back();
        EXPECT_EQ(end["t"], "end");
        EXPECT_EQ(end["st"], "aborted");
        EXPECT_EQ(note["t"], "note");
        EXPECT_EQ(note["rsn"], "interrupted");
        EXPECT_EQ(note["s"].get<std::uint64_t>(), end["s"].get<std::uint64_t>() + 1);
    }

    // w1's last two events: the turn's close as aborted, then the notice, under the interrupt id.
    void expect_interrupted_in_window() {
        const std::string id = std::string("w1__") + SidecarHarness::C + "__interrupt";
        ASSERT_TRUE(h.wait_window_event(SidecarHarness::W1, "note", id));
        const auto events = h.window_events(SidecarHarness::W1);
        ASSERT_GE(events.size(), 2u);
        const json& close = events[events.size() - 2].value;
        const json& note = events.back().value;
        EXPECT_EQ(close, (json{{"event", "turn_close"}, {"id", id}, {"seq", 1}, {"status", "aborted"}}));
        EXPECT_EQ(note, (json{{"event", "note"}, {"id", id}, {"reason", "interrupted"}, {"seq", 2}}));
    }

    SidecarHarness h;
};

TEST_F(ExitFlow, AKilledSidecarInterruptsItsTurnTellsEveryWindowAndSendsOneReport) {
    start_hanging_turn();
    auto pid = h.fake_pid();
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);

    expect_interrupted_in_log();
    expect_interrupted_in_window();

    auto errors = h.wait_events("session-error", 1);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_FALSE(errors[0].window) << "session-error goes to every window";
    EXPECT_EQ(errors[0].payload, "Sidecar process exited unexpectedly");

    ASSERT_TRUE(h.wait_log("open turn(s) ended"));
    auto reports = h.wait_crash_reports(1);
    ASSERT_TRUE(h.wait_all_finished());
    reports = h.crashes().events();
    ASSERT_EQ(reports.size(), 1u);
    const auto& report = reports[0];
    EXPECT_EQ(report.level, "error");
    EXPECT_EQ(report.message, std::optional<std::string>("Sidecar exited unexpectedly"));
    EXPECT_EQ(report.fingerprint, (std::vector<std::string>{"sidecar-exit", "signal 9"}));
    EXPECT_EQ(report.tags.at("runtime"), "sidecar");
    EXPECT_EQ(report.extras["exit"], "signal 9");
    EXPECT_EQ(report.extras["closed_turns"], 1);
    EXPECT_TRUE(report.extras.contains("uptime_s")) << report.extras;
    EXPECT_EQ(h.log_lines_with("Sidecar process exited unexpectedly: signal 9 after ").size(), 1u);
    EXPECT_EQ(h.events().named("session-error").size(), 1u);
}

TEST_F(ExitFlow, AnExitIsNoticedWhileAGrandchildStillHoldsTheOutput) {
    // The wait for an output that stays open is the grace, cut short here: the outcome is the same.
    const auto grace = sidecar_events::exit_grace();
    sidecar_events::set_exit_grace(std::chrono::milliseconds(100));
    struct Restore {
        std::chrono::milliseconds grace;
        ~Restore() { sidecar_events::set_exit_grace(grace); }
    } restore{grace};

    // The turn's tool block shows, then the fake starts a process that inherits its stdout (for
    // far longer than the test runs) and exits with code 3.
    const std::string q = h.next_query_id();
    ASSERT_TRUE(h.send({h.query(q, R"(@fake [{"open":{}},{"tool":{}},{"holdStdout":60000},{"exit":3}])")}));
    ASSERT_TRUE(h.wait_window_event(SidecarHarness::W1, "block", q));

    expect_interrupted_in_log();
    expect_interrupted_in_window();
    auto errors = h.wait_events("session-error", 1);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload, "Sidecar process exited unexpectedly");
    auto reports = h.wait_crash_reports(1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].extras["exit"], "code 3");
    EXPECT_EQ(reports[0].extras["closed_turns"], 1);
    EXPECT_TRUE(h.wait_log("Sidecar process exited unexpectedly: code 3 after "));

    // The output was not closed: the grandchild still runs and holds it.
    const auto holders = h.fake().holder_pids();
    ASSERT_EQ(holders.size(), 1u);
    const int holder = static_cast<int>(::syscall(SYS_pidfd_open, holders[0], 0));
    ASSERT_GE(holder, 0) << "the grandchild ended before the exit was noticed";
    ::close(holder);

    // The dead handle left the slot: the next send starts a new sidecar instead of failing.
    EXPECT_FALSE(h.sidecar_slot().lock()->handle);
    const std::string next = h.next_query_id();
    ASSERT_TRUE(h.send({h.query(next, "@fake hello")}));
    ASSERT_TRUE(h.wait_window_event(SidecarHarness::W1, "turn_close", next));
    EXPECT_EQ(h.fake().start_lines().size(), 2u);
}

TEST_F(ExitFlow, AStopOnRequestOnlyLogsButStillInterruptsTheTurn) {
    start_hanging_turn();
    sidecar::stop_in_background();

    ASSERT_TRUE(h.wait_log("Sidecar process exited after a stop"));
    expect_interrupted_in_log();
    expect_interrupted_in_window();
    ASSERT_TRUE(h.wait_all_finished());
    // The end-of-output steps are over: anything they would emit or report is there by now.
    EXPECT_TRUE(h.events().named("session-error").empty());
    EXPECT_TRUE(h.crashes().events().empty());
    EXPECT_TRUE(h.log_lines_with("Sidecar process exited unexpectedly").empty());
}

}  // namespace exit_flow_test
}  // namespace
