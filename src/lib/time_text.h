// RFC 3339 times as text: reading one with any offset (and saying why a text is not one), writing
// whole seconds in UTC with "Z", and the file-name stamp of a Save.
//
// Thread-safety: pure functions, safe on any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "ground/result.h"

namespace tolvane {

// Why a text is not an RFC 3339 date-time. Each has the one display text below.
enum class TimeTextFault {
    out_of_range,   // "input is out of range": a field beyond its range (month 13, hour 24, offset 24:00)
    impossible,     // "no possible date and time matching input": fields in range that name no day (2025-02-30)
    not_enough,     // "input is not enough for unique date and time": a date alone, or no offset
    invalid,        // "input contains invalid characters": a character where another belongs
    too_short,      // "premature end of input": the text stops inside a field
    trailing,       // "trailing input": text after a complete time
};
std::string_view fault_text(TimeTextFault fault);

// "2025-05-01T09:30:00.123Z", "2025-05-01t11:30:00+02:00", "2025-05-01 09:30:00Z": date, "T", "t"
// or a blank, time with an optional fraction of any length (kept to nanoseconds), then "Z", "z" or
// an offset "+hh:mm"/"-hh:mm". A leap second 60 is accepted. The instant is in UTC.
Result<std::chrono::system_clock::time_point, TimeTextFault> parse_rfc3339_or_why(std::string_view text);
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// "2026-03-04T05:06:07Z": UTC, whole seconds (the fraction is dropped, never rounded up).
std::string format_rfc3339_seconds(std::chrono::system_clock::time_point at);

// "2026-03-04T05-06-07Z": the same with hyphens for colons, for file names.
std::string format_stamp(std::chrono::system_clock::time_point at);

}  // namespace tolvane
