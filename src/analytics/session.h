// The analytics session: the id events carry as `$session_id`, and when it is replaced. A session
// ends after 30 minutes without events or 24 hours after it began, and at every reset.
//
// Thread-safety: plain values and pure functions; the client keeps its `Session` under its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace analytics::session {

using Clock = std::chrono::system_clock;

// More idle time than this starts a new session (exactly this much does not).
inline constexpr std::chrono::seconds MAX_IDLE{1800};
// A session this old or older is replaced.
inline constexpr std::chrono::seconds MAX_AGE{86400};

struct Session {
    std::string id;
    Clock::time_point started;
    Clock::time_point last_event_at;
    // How many times a new id replaced the previous one.
    std::uint64_t rotations = 0;
};

// A UUID version 7 whose time stamp is `at` (a time before the epoch counts as the epoch), in
// lower-case hyphenated text.
std::string new_session_id(Clock::time_point at);

// A session that begins at `now`.
Session begin(Clock::time_point now);

// The id an event built at `now` carries: first replaces the session when it has been idle too
// long or is too old (a clock that went backwards counts as neither), then notes the event.
const std::string& id_now(Session& session, Clock::time_point now);

// Replaces the session at once (a reset).
void restart(Session& session, Clock::time_point now);

}  // namespace analytics::session
