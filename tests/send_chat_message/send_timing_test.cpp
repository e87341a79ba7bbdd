// The laps of a send: whole milliseconds since the lap before, rounded down, and the log text.
#include <gtest/gtest.h>

#include <chrono>

#include "send_timing/send_timing.h"

namespace {

using namespace std::chrono_literals;
using send_timing::Laps;

TEST(SendTiming, LapsCountWholeMillisecondsSinceTheLapBeforeAndTheTotalSinceTheStart) {
    const Laps::Clock::time_point t0{};
    Laps laps(t0);
    laps.lap_at("setup", t0 + 2999us);            // 2.999 ms rounds down
    laps.lap_at("session_check", t0 + 3000us);    // 0.001 ms
    laps.lap_at("attachments", t0 + 1003ms);      // exactly 1000 ms
    laps.lap_at("record", t0 + 1003ms);           // nothing
    ASSERT_EQ(laps.laps().size(), 4u);
    EXPECT_EQ(laps.laps()[0].ms, 2u);
    EXPECT_EQ(laps.laps()[1].ms, 0u);
    EXPECT_EQ(laps.laps()[2].ms, 1000u);
    EXPECT_EQ(laps.line_at(t0 + 1003999us),
              "setup=2ms session_check=0ms attachments=1000ms record=0ms total=1003ms");
    EXPECT_EQ(Laps(t0).line_at(t0), "total=0ms");
}

}  // namespace
