// The "memory_delivered" event: which layer counts, the counts, and the UTF-16 length.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "memory/report.h"
#include "support/analytics_recorder.h"

namespace {

using transcript::wire::WireLayer;

// Hands hand-built prompt layers to `memory::report::delivered` and checks the analytics event
// caught by a recorder, which is started before the call. The layers around the expected one carry
// different counts, so picking the wrong one would show.
TEST(MemoryDelivered, ReportsTheFirstMemoriesLayerOnly) {
    testing_support::AnalyticsRecorder recorder;
    recorder.start();
    // "é" is one UTF-16 unit in two bytes, "😀" two units in four bytes: 1 + 2 + 1 = 4.
    memory::report::delivered("c-1", {WireLayer{"context", "ignored", 9, 9},
                                      WireLayer{"memories", "é😀\n", 3, std::nullopt},
                                      WireLayer{"memories", "second", 1, 1}});
    auto events = recorder.named("memory_delivered");
    ASSERT_EQ(events.size(), 1u);
    const auto& p = events[0].properties;
    EXPECT_EQ(p["conversation_id"], "c-1");
    EXPECT_EQ(p["memories_given"], 3);
    // The chosen layer gives 3 and leaves its last count unset, which is reported as 3 kept and 0
    // dropped.
    EXPECT_EQ(p["memories_kept"], 3);
    EXPECT_EQ(p["memories_dropped"], 0);
    EXPECT_EQ(p["block_chars"], 4);
}

TEST(MemoryDelivered, NothingWithoutAnExactMemoriesLayer) {
    testing_support::AnalyticsRecorder recorder;
    recorder.start();
    // The name has to match exactly, so "Memories" with a capital does not count.
    memory::report::delivered("c-1", {WireLayer{"context", "x", 1, 0}, WireLayer{"Memories", "x", 1, 0}});
    memory::report::delivered("c-1", {});
    EXPECT_TRUE(recorder.named("memory_delivered").empty());
}

TEST(MemoryDelivered, Utf16LengthCountsIllFormedBytesAsOneUnit) {
    EXPECT_EQ(memory::report::utf16_length(""), 0u);
    EXPECT_EQ(memory::report::utf16_length("abc"), 3u);
    // The literal is split because a hex escape takes in all hex digits that follow, and "b" is
    // one. The units are a, the stray byte and b.
    EXPECT_EQ(memory::report::utf16_length("a\xff"
                                           "b"),
              3u);
    EXPECT_EQ(memory::report::utf16_length("\xf0\x9f\x98\x80"), 2u);
}

}  // namespace
