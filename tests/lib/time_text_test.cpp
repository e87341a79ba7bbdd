// RFC 3339 times: reading any offset, the reason a text is refused, and the whole-second and
// file-name forms written in UTC.
#include "lib/time_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {
namespace time_text_test {

using namespace std::chrono;
using tolvane::TimeTextFault;

// Builds the expected instants from calendar fields without using the parser under test. The cast
// is needed because the sum is in nanoseconds, which may be finer than the system clock's own
// unit.
system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds extra = {}) {
    return time_point_cast<system_clock::duration>(sys_days(year{y} / month{mo} / day{d}) + hours(h) + minutes(mi) +
                                                   seconds(s) + extra);
}

TEST(TimeText, ReadsEveryAcceptedFormToOneInstant) {
    struct Row {
        std::string text;
        system_clock::time_point at;
    };
    // The offset is subtracted to reach UTC: 07:06:07 at +02:00 is 05:06:07, and 23:36:07 at
    // -05:30 is 05:06:07 on the following day. A leap second, 23:59:60, reads as the first instant
    // of the next day.
    const std::vector<Row> rows = {
        {"2026-03-04T05:06:07Z", utc(2026, 3, 4, 5, 6, 7)},
        {"2026-03-04t05:06:07z", utc(2026, 3, 4, 5, 6, 7)},
        {"2026-03-04 05:06:07Z", utc(2026, 3, 4, 5, 6, 7)},
        {"2026-03-04T07:06:07+02:00", utc(2026, 3, 4, 5, 6, 7)},
        {"2026-03-03T23:36:07-05:30", utc(2026, 3, 4, 5, 6, 7)},
        {"2025-05-01T09:30:00.123456789Z", utc(2025, 5, 1, 9, 30, 0, nanoseconds(123456789))},
        {"2025-05-01T09:30:00.5Z", utc(2025, 5, 1, 9, 30, 0, milliseconds(500))},
        {"2024-02-29T00:00:00Z", utc(2024, 2, 29, 0, 0, 0)},
        {"2016-12-31T23:59:60Z", utc(2017, 1, 1, 0, 0, 0)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const auto parsed = tolvane::parse_rfc3339_or_why(row.text);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(*parsed, row.at);
        EXPECT_EQ(tolvane::parse_rfc3339(row.text), std::optional(row.at));
    }
}

TEST(TimeText, NamesWhyATextIsNoTime) {
    struct Row {
        std::string text;
        TimeTextFault fault;
        std::string said;
    };
    // A text that is right so far but stops early is too short, even when only the offset or its
    // minutes are absent; a wrong character is invalid. In `2024-5-1` the month needs two digits
    // and meets a hyphen. Month 13, hour 24 and offset +24:00 each exceed their own field's range,
    // whereas 29 February 2025 has every field in range but names no real day.
    const std::vector<Row> rows = {
        {"yesterday", TimeTextFault::invalid, "input contains invalid characters"},
        {"2024-5-1", TimeTextFault::invalid, "input contains invalid characters"},
        {"2024-05-01X10:00:00Z", TimeTextFault::invalid, "input contains invalid characters"},
        {"2024-05-01T10:00:00", TimeTextFault::too_short, "premature end of input"},
        {"2024-05-01", TimeTextFault::too_short, "premature end of input"},
        {"", TimeTextFault::too_short, "premature end of input"},
        {"2024-05-01T10:00:00.Z", TimeTextFault::invalid, "input contains invalid characters"},
        {"2024-05-01T10:00:00+02", TimeTextFault::too_short, "premature end of input"},
        {"2024-05-01T10:00:00Zjunk", TimeTextFault::trailing, "trailing input"},
        {"2024-13-01T10:00:00Z", TimeTextFault::out_of_range, "input is out of range"},
        {"2024-05-01T24:00:00Z", TimeTextFault::out_of_range, "input is out of range"},
        {"2024-05-01T10:00:00+24:00", TimeTextFault::out_of_range, "input is out of range"},
        {"2025-02-29T10:00:00Z", TimeTextFault::impossible, "no possible date and time matching input"},
        {"2025-04-31T10:00:00Z", TimeTextFault::impossible, "no possible date and time matching input"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const auto parsed = tolvane::parse_rfc3339_or_why(row.text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), row.fault);
        EXPECT_EQ(tolvane::fault_text(parsed.error()), row.said);
        EXPECT_EQ(tolvane::parse_rfc3339(row.text), std::nullopt);
    }
    // No row above produces this fault, so its text is checked directly.
    EXPECT_EQ(tolvane::fault_text(TimeTextFault::not_enough), "input is not enough for unique date and time");
}

TEST(TimeText, WritesWholeSecondsInUtcAndTheStamp) {
    struct Row {
        system_clock::time_point at;
        std::string rfc3339;
        std::string stamp;
    };
    // Fractions are dropped toward the earlier second, also before 1970: half a second before the
    // epoch is written as 23:59:59, where cutting toward zero would give 1970-01-01T00:00:00Z. The
    // stamp differs only in having hyphens for the colons of the time.
    const std::vector<Row> rows = {
        {utc(2026, 3, 4, 5, 6, 7), "2026-03-04T05:06:07Z", "2026-03-04T05-06-07Z"},
        {utc(2026, 3, 4, 5, 6, 7, milliseconds(999)), "2026-03-04T05:06:07Z", "2026-03-04T05-06-07Z"},
        {utc(1969, 12, 31, 23, 59, 59, milliseconds(500)), "1969-12-31T23:59:59Z", "1969-12-31T23-59-59Z"},
        {utc(2000, 1, 1, 0, 0, 0), "2000-01-01T00:00:00Z", "2000-01-01T00-00-00Z"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.rfc3339);
        EXPECT_EQ(tolvane::format_rfc3339_seconds(row.at), row.rfc3339);
        EXPECT_EQ(tolvane::format_stamp(row.at), row.stamp);
        // The fraction is lost in writing, so reading back gives the instant rounded down; `floor`
        // does that for negative times as well, unlike a plain duration cast.
        EXPECT_EQ(tolvane::parse_rfc3339(row.rfc3339), std::optional(floor<seconds>(row.at)));
    }
}

}  // namespace time_text_test
}  // namespace
