// A turn that used a tool, end to end inside the process: the user's message recorded, a query
// through the sidecar sender, the fake's events through the output reader and the transcript
// hooks to the window, the checkpoint after the turn, and the transcript read back through the
// dispatcher.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "checkpoint/checkpoint.h"
#include "support/hook_override.h"
#include "support/sidecar_harness.h"
#include "turn_hooks/checkpoint.h"

namespace {
namespace turn_flow_test {

using nlohmann::json;
using testing_support::HookOverride;
using testing_support::SidecarHarness;
using CheckpointHook = tolvane::Result<checkpoint::CreateCheckpointResult>(
    const std::string&, const std::filesystem::path&, const std::vector<std::string>&, const std::string&);

// A checkpoint implementation that answers "ck-n" for its n-th call and counts its calls; it can
// be held on a latch until the test releases it.
class FakeCheckpoints {
public:
    explicit FakeCheckpoints(SidecarHarness& h) : h_(h) {}

    tolvane::Result<checkpoint::CreateCheckpointResult> commit(const std::string& folder) {
        std::unique_lock<std::mutex> l(m_);
        folders_.push_back(folder);
        const std::size_t n = folders_.size();
        changed_.notify_all();
        changed_.wait(l, [&] { return !held_; });
        const std::string close_first = close_first_;
        l.unlock();
        // A real commit takes longer than the reader needs to hand the turn's close to the
        // window; wait for it so the order the window sees is the product's, not a race.
        if (!close_first.empty()) h_.wait_window_event(SidecarHarness::W1, "turn_close", close_first);
        checkpoint::CreateCheckpointResult result;
        result.checkpoint = checkpoint::Checkpoint{.id = "ck-" + std::to_string(n), .files = {"notes.txt"}, .changes = checkpoint::ChangeCounts{1, 0, 0}};
        return result;
    }
    // The query whose `turn_close` the commits wait for.
    void close_first(std::string query_id) {
        std::lock_guard<std::mutex> l(m_);
        close_first_ = std::move(query_id);
    }
    void hold() {
        std::lock_guard<std::mutex> l(m_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> l(m_);
            held_ = false;
        }
        changed_.notify_all();
    }
    bool wait_calls(std::size_t n) {
        std::unique_lock<std::mutex> l(m_);
        return changed_.wait_for(l, testing_support::harness_timeout, [&] { return folders_.size() >= n; });
    }
    std::vector<std::string> folders() {
        std::lock_guard<std::mutex> l(m_);
        return folders_;
    }

private:
    SidecarHarness& h_;
    std::mutex m_;
    std::condition_variable changed_;
    std::vector<std::string> folders_;
    bool held_ = false;
    std::string close_first_;
};

std::vector<std::string> turn_flow_names_of(const std::vector<testing_support::WindowEvent>& events) {
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.value.value("event", "?"));
    return names;
}

class TurnFlow : public ::testing::Test {
protected:
    SidecarHarness h;
    FakeCheckpoints checkpoints{h};
    HookOverride<CheckpointHook> checkpoint_hook{
        checkpoint::checkpoint_changes,
        [this](const std::string& folder, const std::filesystem::path&, const std::vector<std::string>&,
               const std::string&) {
            return checkpoints.commit(folder);
        }};
};

TEST_F(TurnFlow, AToolTurnReachesTheWindowInOrderAndEndsWithItsCheckpoint) {
    const std::string q = h.next_query_id();
    checkpoints.close_first(q);
    ASSERT_EQ(h.record_request(q, "Run the tool"), std::optional<std::uint64_t>(1));
    ASSERT_TRUE(h.send({h.query(q, "@fake tool-run-ok")}));

    const std::string ckpt_id = std::string("w1__") + SidecarHarness::C + "__ckpt";
    auto checkpoint = h.wait_window_event(SidecarHarness::W1, "checkpoint", ckpt_id);
    ASSERT_TRUE(checkpoint) << "no checkpoint event reached w1";
    EXPECT_EQ(checkpoint->value, (json{{"changes", {{"created", 1}, {"deleted", 0}, {"modified", 0}}},
                                       {"checkpointId", "ck-1"},
                                       {"event", "checkpoint"},
                                       {"files", {"notes.txt"}},
                                       {"id", ckpt_id},
                                       {"path", h.workspace().string()},
                                       {"seq", 2}}));
    EXPECT_EQ(checkpoints.folders(), std::vector<std::string>{h.workspace().string()});

    const auto events = h.window_events(SidecarHarness::W1);
    EXPECT_EQ(turn_flow_names_of(events), (std::vector<std::string>{"request", "turn_open", "block", "block",
                                                                    "block", "turn_close", "checkpoint"}));
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[0].value["seq"], 1);
    EXPECT_EQ(events[0].value["id"], q);
    EXPECT_EQ(events[0].value["text"], "Run the tool");
    for (std::size_t i = 1; i <= 5; ++i) {
        EXPECT_EQ(events[i].value["seq"], 2) << events[i].text;
        EXPECT_EQ(events[i].value["id"], q) << events[i].text;
    }
    EXPECT_EQ(events[2].value["block"], "t1");
    EXPECT_EQ(events[2].value["tool"]["status"], "run");
    EXPECT_EQ(events[3].value["tool"]["status"], "ok");
    EXPECT_EQ(events[4].value["block"], "b2");
    EXPECT_EQ(events[5].value["status"], "complete");
    EXPECT_TRUE(h.window_events(SidecarHarness::W2).empty());

    // The log ends with the checkpoint's record, linked to the agent turn.
    auto ckpt = h.wait_log_record("ckpt");
    ASSERT_TRUE(ckpt);
    const auto records = h.log_records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back()["t"], "ckpt");
    EXPECT_EQ(records.back()["s"], 2);
    EXPECT_EQ(records.back()["ckpt"], "ck-1");

    auto slice = h.call(SidecarHarness::W1, "read_slice", {{"conversationId", SidecarHarness::C}});
    ASSERT_TRUE(slice.ok) << slice.value;
    const json& turns = slice.value["turns"];
    ASSERT_EQ(turns.size(), 2u) << slice.value;
    EXPECT_EQ(turns[0]["role"], "request");
    EXPECT_EQ(turns[0]["seq"], 1);
    EXPECT_EQ(turns[0]["text"], "Run the tool");
    EXPECT_EQ(turns[1]["role"], "agent");
    EXPECT_EQ(turns[1]["seq"], 2);
    EXPECT_EQ(turns[1]["status"], "complete");
    EXPECT_EQ(turns[1]["checkpointId"], "ck-1");
    ASSERT_EQ(turns[1]["blocks"].size(), 2u) << turns[1];
    EXPECT_EQ(turns[1]["blocks"][0]["name"], "Bash");
    EXPECT_EQ(turns[1]["blocks"][0]["status"], "ok");
    EXPECT_EQ(turns[1]["blocks"][1]["text"], "Ran the tool.");
    EXPECT_EQ(slice.value["hasMore"], false);
}

TEST_F(TurnFlow, AwaitCheckpointReturnsOnlyOnceTheHeldCommitIsReleased) {
    checkpoints.hold();
    const std::string q = h.next_query_id();
    ASSERT_TRUE(h.send({h.query(q, "@fake tool-run-ok")}));
    ASSERT_TRUE(checkpoints.wait_calls(1)) << "the checkpoint never started";

    auto waiting = std::async(std::launch::async, [] { turn_hooks::await_checkpoint(SidecarHarness::C); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "await_checkpoint returned while the commit was still held";
    EXPECT_FALSE(h.wait_log_record("ckpt", 0, SidecarHarness::C, std::chrono::milliseconds(0)));

    checkpoints.release();
    ASSERT_EQ(waiting.wait_for(testing_support::harness_timeout), std::future_status::ready);
    // The record is appended before the task counts as ended.
    const auto records = h.log_records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back()["t"], "ckpt");
    EXPECT_EQ(records.back()["ckpt"], "ck-1");
}

TEST_F(TurnFlow, TurnsWithoutToolsOrWithOnlyTheMemoryToolStartNoCheckpoint) {
    // Checkpoints of one conversation run in the order their turns closed, so once the third
    // turn's checkpoint is done, any checkpoint of the first two would have been asked for too.
    for (const char* prompt : {"@fake hello", "@fake tool-memory", "@fake tool-run-ok"}) {
        const std::string q = h.next_query_id();
        checkpoints.close_first(q);
        ASSERT_TRUE(h.send({h.query(q, prompt)})) << prompt;
        ASSERT_TRUE(h.wait_window_event(SidecarHarness::W1, "turn_close", q)) << prompt;
    }
    auto checkpoint = h.wait_window_event(SidecarHarness::W1, "checkpoint");
    ASSERT_TRUE(checkpoint);
    turn_hooks::await_checkpoint(SidecarHarness::C);
    EXPECT_EQ(checkpoints.folders().size(), 1u);
    EXPECT_EQ(checkpoint->value["seq"], 3) << "the checkpoint is the tool turn's";
    EXPECT_EQ(checkpoint->value["checkpointId"], "ck-1");
}

}  // namespace turn_flow_test
}  // namespace
