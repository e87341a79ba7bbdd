// UUIDs: random ones (version 4) in their hyphenated lower-case form of 36 characters, and
// time-ordered ones (version 7, RFC 9562) as 32 lower-case hex digits without hyphens, whose text
// order follows their millisecond time. Safe on any thread.
#pragma once

#include <chrono>
#include <string>

namespace tolvane {

std::string uuid_v4();

// A version 7 UUID: 48 bits of Unix milliseconds of `now`, then version 7, 74 random bits (from
// the kernel's getrandom) and the RFC 9562 variant, as 32 lower-case hex digits.
std::string uuid_v7_hex(std::chrono::system_clock::time_point now);
// The same at the current time.
std::string uuid_v7_hex();

}  // namespace tolvane
