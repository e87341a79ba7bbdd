// Stopping a turn through the real dispatcher and the fake sidecar: the abort line and the
// "cancelled" note during a running turn, a stop that starts no sidecar, which query id a stop
// names, and a stop that comes while the send is still waiting for a checkpoint.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "memory/query.h"
#include "send_chat_message/send_fixture.h"
#include "stop_turn/stop_turn.h"
#include "support/hook_override.h"

namespace {
namespace stop_turn_test {

using nlohmann::json;
using send_testing::SendTest;
using testing_support::SidecarHarness;

const std::string C = SidecarHarness::C;

class StopTest : public SendTest {
protected:
    testing_support::CommandAnswer stop(const std::string& conversation = C) {
        return h.call(SidecarHarness::W1, "stop_generation", json{{"conversationId", conversation}});
    }
    std::vector<std::string> abort_lines() { return recorded().raw_with_cmd("abort"); }
    std::string abort_line(std::uint64_t n) const {
        return R"({"cmd":"abort","id":")" + query_id(n) + R"("})";
    }
    // Waits for the record file to hold `count` abort lines.
    bool wait_aborts(std::size_t count) {
        return send_testing::wait_until([&] { return abort_lines().size() >= count; });
    }
};

TEST_F(StopTest, AStopDuringATurnAbortsItsQueryAndRecordsTheCancel) {
    ASSERT_TRUE(send("@fake hang").ok);
    ASSERT_TRUE(h.wait_window_event(SidecarHarness::W1, "block", query_id(1)));

    const auto answer = stop();
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_TRUE(answer.value.is_null());
    ASSERT_TRUE(wait_aborts(1));
    EXPECT_EQ(abort_lines(), std::vector<std::string>{abort_line(1)});
    EXPECT_EQ(count_logs("[session-routing] abort query=" + query_id(1)), 1u);

    const auto note = h.wait_window_event(SidecarHarness::W1, "note");
    ASSERT_TRUE(note);
    EXPECT_EQ(note->value["reason"], "cancelled");
    const auto recorded_note = h.wait_log_record("note");
    ASSERT_TRUE(recorded_note);
    EXPECT_EQ((*recorded_note)["rsn"], "cancelled");

    // The sidecar ends the aborted turn itself.
    const auto close = h.wait_window_event(SidecarHarness::W1, "turn_close", query_id(1));
    ASSERT_TRUE(close);
    EXPECT_EQ(close->value["status"], "aborted");
    const auto end = h.wait_log_record("end");
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["st"], "aborted");
}

TEST_F(StopTest, AStopWithNoSidecarStartsNone) {
    const auto answer = stop();
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_TRUE(answer.value.is_null());
    // Nothing was sent in this run: the id names no turn.
    EXPECT_EQ(count_logs("[session-routing] abort query=" + query_id(0)), 1u);
    EXPECT_TRUE(h.fake().start_lines().empty());
    EXPECT_EQ(h.spawned(), 0u);
    EXPECT_TRUE(h.window_events(SidecarHarness::W1).empty());
}

// Which query a stop names: the latest send's, however the sends after it fared.
TEST_F(StopTest, AStopNamesTheLatestQueryOfTheConversation) {
    ASSERT_TRUE(h.send({}));  // a running sidecar, told nothing but the preferences
    ASSERT_TRUE(stop().ok);
    ASSERT_TRUE(wait_aborts(1));
    EXPECT_EQ(abort_lines().back(), abort_line(0));

    for (std::uint64_t n = 1; n <= 2; ++n) {
        ASSERT_TRUE(send("@fake hello").ok);
        ASSERT_TRUE(wait_turn_close(query_id(n)));
    }
    ASSERT_TRUE(stop().ok);
    ASSERT_TRUE(wait_aborts(2));
    EXPECT_EQ(abort_lines().back(), abort_line(2));

    // A closed tab cannot be sent to, and the refused send uses up no number; its record still
    // exists, so a stop still finds it.
    {
        auto windows = h.app().windows.lock();
        windows->at(SidecarHarness::W1).conversations.open.clear();
    }
    const auto refused = send("@fake hello");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "Conversation " + C + " no longer exists");
    ASSERT_TRUE(stop().ok);
    ASSERT_TRUE(wait_aborts(3));
    EXPECT_EQ(abort_lines().back(), abort_line(2));

    const auto unknown = stop("X");
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value, "Conversation X no longer exists");
    auto no_window = stop_turn::stop_turn("w9", C);
    ASSERT_FALSE(no_window);
    EXPECT_EQ(no_window.error(), "Window state not found");
    EXPECT_EQ(abort_lines().size(), 3u);
}

// A stop while the send still waits for the checkpoint of the turn before: the stopped query is
// never written, and the send ends as a failed turn with "cancelled".
TEST_F(StopTest, AStopBeforeTheQueryIsWrittenCancelsTheSend) {
    checkpoints.hold();
    ASSERT_TRUE(send("@fake tool-run-ok").ok);
    ASSERT_TRUE(wait_turn_close(query_id(1)));
    ASSERT_TRUE(checkpoints.wait_entered(1));

    std::atomic<bool> built{false};
    testing_support::HookOverride<void(json&)> memory_hook{memory::add_to_query, [&](json&) { built = true; }};
    auto second = std::async(std::launch::async, [this] { return send("@fake hello"); });
    ASSERT_TRUE(send_testing::wait_until([&] { return built.load(); }));

    const auto stopped = stop();
    ASSERT_TRUE(stopped.ok) << stopped.value.dump();
    checkpoints.release();
    const auto answer = second.get();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "cancelled");

    const auto queries = recorded().with_cmd("query");
    EXPECT_TRUE(std::none_of(queries.begin(), queries.end(), [&](const json& q) { return q["id"] == query_id(2); }))
        << "the stopped query was written";
    const auto close = h.wait_window_event(SidecarHarness::W1, "turn_close", query_id(2));
    ASSERT_TRUE(close);
    EXPECT_EQ(close->value["status"], "failed");
    EXPECT_EQ(close->value["error"]["message"], "cancelled");
    const auto records = h.log_records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back()["t"], "end");
    EXPECT_EQ(records.back()["st"], "failed");
    EXPECT_EQ(records.back()["err"]["msg"], "cancelled");
    EXPECT_EQ(count_logs("[send-timing] query=" + query_id(2)), 0u);
}

}  // namespace stop_turn_test
}  // namespace
