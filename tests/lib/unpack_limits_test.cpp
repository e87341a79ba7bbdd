#include "lib/unpack_limits.h"

#include <gtest/gtest.h>

#include <string>

namespace {
namespace unpack_limits_test {

using tolvane::archives::UnpackLimits;
using tolvane::archives::UnpackTally;

// A block past a hole counts the hole too, so a sparse file that declares little but spreads its
// blocks far cannot pass the byte limit; blocks written again over one place count once.
TEST(UnpackTally, CountsEachEntrysExtentHolesIncluded) {
    const std::string too_large = "too large unpacked (over 100 bytes)";
    UnpackTally tally(UnpackLimits{10, 100});
    ASSERT_EQ(tally.entry(0), "");
    EXPECT_EQ(tally.data(0, 10), "");
    EXPECT_EQ(tally.data(0, 10), "");   // the same place again
    EXPECT_EQ(tally.data(60, 10), "");  // 70 in all, the hole included
    EXPECT_EQ(tally.data(70, 31), too_large);

    UnpackTally at_the_limit(UnpackLimits{10, 100});
    ASSERT_EQ(at_the_limit.entry(0), "");
    EXPECT_EQ(at_the_limit.data(99, 1), "");
    ASSERT_EQ(at_the_limit.entry(1), too_large);  // declared, before any of it is written

    UnpackTally far(UnpackLimits{10, 100});
    ASSERT_EQ(far.entry(0), "");
    EXPECT_EQ(far.data(INT64_MAX, 2), too_large);
}

}  // namespace unpack_limits_test
}  // namespace
