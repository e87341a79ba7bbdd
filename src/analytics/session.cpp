/*
 * Keeps the id that ties analytics events together and replaces it after idleness, old age or a
 * reset. Start with begin(), then call id_now() once per event, because each call also counts as
 * activity.
 */
#include "analytics/session.h"

#include <uuid/uuid.h>

#include <algorithm>

namespace analytics::session {
namespace {

// Time since `earlier`, or zero when the clock went backwards.
Clock::duration elapsed(Clock::time_point earlier, Clock::time_point now) {
    return std::max(now - earlier, Clock::duration::zero());
}

// Leaves `last_event_at` alone; both callers set it right afterwards.
void rotate(Session& session, Clock::time_point now) {
    session.id = new_session_id(now);
    session.started = now;
    session.rotations += 1;
}

}  // namespace

std::string new_session_id(Clock::time_point at) {
    using namespace std::chrono;
    const auto ms = std::max<std::int64_t>(
        duration_cast<milliseconds>(at.time_since_epoch()).count(), 0);
    uuid_t bytes;
    uuid_generate_random(bytes);  // the random bits; the time stamp and version go over them
    const auto stamp = static_cast<std::uint64_t>(ms) & 0xFFFF'FFFF'FFFFull;
    // Writes the 48-bit stamp with its highest byte first, so ids sort by time.
    for (int i = 0; i < 6; ++i) bytes[i] = static_cast<unsigned char>(stamp >> (40 - 8 * i));
    // Keeps the random low half of the byte: 0xAB becomes 0x7B.
    bytes[6] = static_cast<unsigned char>(0x70 | (bytes[6] & 0x0F));
    bytes[8] = static_cast<unsigned char>(0x80 | (bytes[8] & 0x3F));
    char text[37];
    uuid_unparse_lower(bytes, text);
    return text;
}

Session begin(Clock::time_point now) {
    return Session{new_session_id(now), now, now, 0};
}

const std::string& id_now(Session& session, Clock::time_point now) {
    // Must run before `last_event_at` moves, or the idle time would read as zero.
    if (elapsed(session.last_event_at, now) > MAX_IDLE ||
        elapsed(session.started, now) >= MAX_AGE)
        rotate(session, now);
    session.last_event_at = now;
    return session.id;
}

void restart(Session& session, Clock::time_point now) {
    rotate(session, now);
    session.last_event_at = now;
}

}  // namespace analytics::session
