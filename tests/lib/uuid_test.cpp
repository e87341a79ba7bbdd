// Version 7 UUIDs: the layout of RFC 9562 in 32 lower-case hex digits, ordered by their time.
#include "lib/uuid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

namespace {
namespace uuid_test {

using namespace std::chrono;

// One fixed time is turned into 200 ids, so the time digits can be compared with a known value
// while the random ones must differ.
TEST(UuidV7Hex, CarriesTimeVersionAndVariant) {
    // 2026-01-02T03:04:05.678Z = 1767323045678 ms = 0x019b7ca98f2e.
    const system_clock::time_point at{milliseconds(1767323045678)};
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = tolvane::uuid_v7_hex(at);
        SCOPED_TRACE(id);
        ASSERT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
        // The 48-bit count is padded to 12 digits: 0x19b7ca98f2e has 11, hence the leading zero.
        EXPECT_EQ(id.substr(0, 12), "019b7ca98f2e");
        EXPECT_EQ(id[12], '7');
        // The variant puts the bits 10 on top of this digit, which leaves 1000 to 1011, that is 8
        // to b.
        EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);  // the 74 random bits differ
}

TEST(UuidV7Hex, SortsByItsMillisecond) {
    const system_clock::time_point start{milliseconds(1767323045678)};
    const milliseconds steps[] = {milliseconds(1), milliseconds(1000), hours(24 * 365 * 100)};
    for (const milliseconds step : steps) {
        SCOPED_TRACE(step.count());
        // Both ids are made anew in each round, so their random digits fall either way and the
        // time prefix alone must decide.
        for (int i = 0; i < 50; ++i) EXPECT_LT(tolvane::uuid_v7_hex(start), tolvane::uuid_v7_hex(start + step));
    }
    EXPECT_EQ(tolvane::uuid_v7_hex(system_clock::time_point{}).substr(0, 12), "000000000000");
    EXPECT_EQ(tolvane::uuid_v7_hex().size(), 32u);
}

}  // namespace uuid_test
}  // namespace
