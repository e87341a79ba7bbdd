// The memory trigger with its delay scaled down to 600 ms: closed turns push the write back, one
// write per quiet period, none after `retain` started it or once the writer is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "hooks_fixture.h"
#include "memory/write.h"
#include "open_transcripts/open_transcripts.h"
#include "turn_hooks/memory_trigger.h"

namespace hooks2_test {
namespace {

using Clock = std::chrono::steady_clock;

// Records each memory write with the moment it was asked for.
struct WriteRecorder {
    struct Call {
        std::string key;
        std::string conversation_id;
        bool closing = false;
        Clock::time_point at;
    };
    std::mutex mutex;
    std::vector<Call> calls;

    void install() {
        memory::write::write_new_turns.set([this](const std::string& key, const std::string& cid, bool closing) {
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back({key, cid, closing, Clock::now()});
        });
    }
    std::vector<Call> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

class MemoryTriggerTest : public HooksTest {
protected:
    void SetUp() override {
        HooksTest::SetUp();
        turn_hooks::set_memory_delay(std::chrono::milliseconds(600));
        writes_.install();
    }
    void plain_turn() { tool_turn(CID, {}); }
    WriteRecorder writes_;
};

TEST_F(MemoryTriggerTest, TurnsClosingCloseTogetherGiveOneWriteAfterTheLast) {
    const auto start = Clock::now();
    plain_turn();
    std::this_thread::sleep_until(start + std::chrono::milliseconds(100));
    plain_turn();
    std::this_thread::sleep_until(start + std::chrono::milliseconds(300));
    plain_turn();
    const auto last_close = Clock::now();

    ASSERT_TRUE(eventually([&] { return !writes_.snapshot().empty(); }));
    // Well past the moment a second timer's write would have come.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    const auto calls = writes_.snapshot();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].key, key());
    EXPECT_EQ(calls[0].conversation_id, CID);
    EXPECT_FALSE(calls[0].closing);
    // Never before the delay after the last closed turn (the clock counts whole milliseconds).
    EXPECT_GE(calls[0].at - last_close, std::chrono::milliseconds(590));
    // The due time is cleared, so the next closed turn arms a new timer.
    EXPECT_TRUE(open_transcripts::state().writers.with(
        [](auto& writers) { return !writers.at(CID).memory_due.has_value(); }));
    plain_turn();
    EXPECT_TRUE(eventually([&] { return writes_.snapshot().size() == 2; }));
}

TEST_F(MemoryTriggerTest, RetainStartsTheWriteAndTheTimerThenWritesNothing) {
    plain_turn();
    open_transcripts::retain({});  // the tab closed before the timer fired
    ASSERT_EQ(writes_.snapshot().size(), 1u);
    EXPECT_TRUE(writes_.snapshot()[0].closing);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(writes_.snapshot().size(), 1u);
}

TEST_F(MemoryTriggerTest, RetainWithTheConversationOpenLeavesTheTimerRunning) {
    plain_turn();
    open_transcripts::retain({CID, SESSION_CID});
    ASSERT_TRUE(eventually([&] { return !writes_.snapshot().empty(); }));
    EXPECT_FALSE(writes_.snapshot()[0].closing);
}

TEST_F(MemoryTriggerTest, TimerOfAWriterThatIsGoneEndsWithoutWriting) {
    plain_turn();
    open_transcripts::state().writers.with([](auto& writers) { writers.clear(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_TRUE(writes_.snapshot().empty());
}

TEST(MemoryDelay, DefaultsToTenMinutesAndANegativeValueRestoresIt) {
    EXPECT_EQ(turn_hooks::memory_delay(), std::chrono::milliseconds(600000));
    turn_hooks::set_memory_delay(std::chrono::milliseconds(5));
    EXPECT_EQ(turn_hooks::memory_delay(), std::chrono::milliseconds(5));
    turn_hooks::set_memory_delay(std::chrono::milliseconds(-1));
    EXPECT_EQ(turn_hooks::memory_delay(), turn_hooks::MEMORY_DELAY);
}

}  // namespace
}  // namespace hooks2_test
