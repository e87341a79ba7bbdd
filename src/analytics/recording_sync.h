// The session-recording state the UI's recorder follows: the identity and analytics session it may
// record under, or none; told to every window as the event "analytics-recording-state" whenever
// it changes, and answered by the command `analytics_recording_state` (the target last told).
//
// A failed emit is logged ("[analytics] recording state emit failed, will retry: <error>") and
// repeated at the next delivery, even of an equal target, and by a timed re-check every 5 s.
//
// Thread-safety: `recording_state` is pure. `deliver` is called under the analytics lock and takes
// the delivery lock inside it (never the other way round); `sync` and `sync_at` take the analytics
// lock themselves, so they are never called while it is held. `retry_pending` reads a flag without
// any lock.
#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "analytics/replay_gate.h"
#include "ground/result.h"
#include "lib/hook.h"

namespace analytics {

struct RecordingTarget {
    std::string distinct_id;
    std::string session_id;
    bool operator==(const RecordingTarget&) const = default;
};

// {"distinct_id": ..., "session_id": ...}, or null for none.
nlohmann::json recording_target_json(const std::optional<RecordingTarget>& target);

namespace recording {

struct Inputs {
    bool ready = false;
    // The identified user; none while anonymous.
    std::optional<std::string> identified_id;
    ReplayGate gate;
    std::chrono::system_clock::time_point now;
    std::string version;
    std::string session_id;
};

// The target the UI may record under: only for a running client with an identified user whose
// gate is open and whose week has not passed, and never for the version "0.0.0-dev".
std::optional<RecordingTarget> recording_state(const Inputs& inputs);

}  // namespace recording

namespace recording_sync {

inline constexpr std::string_view EVENT = "analytics-recording-state";
// The longest a timed re-check sleeps before it reads the clock again, and the retry interval.
inline constexpr std::chrono::seconds RECHECK_SLEEP_LIMIT{3600};
inline constexpr std::chrono::seconds RETRY_INTERVAL{5};

// How the event reaches every window (real: `platform::emit`, which cannot fail); tests fail one.
extern tolvane::Hook<tolvane::Status(const nlohmann::json& payload)> emit_event;

// Called by the first start: from then on a delivery may reach the windows.
void enable_emits();
// Re-evaluates the target from the analytics state and delivers it.
void sync();
// Re-evaluates at `moment` (when a gate's week ends), from a background task that then repeats
// while a retry is due. Returns at once.
void sync_at(std::chrono::system_clock::time_point moment);
// Tells every window the target when it differs from the last one told, or a retry is due.
void deliver(const std::optional<RecordingTarget>& target);
// True while a failed delivery waits for its retry.
bool retry_pending();
// The target last told (none before any emit); never computed afresh.
std::optional<RecordingTarget> last_delivered();

// Back to the state at process start (nothing told, emits off); waiting re-checks end unsynced.
void reset_for_tests();

}  // namespace recording_sync

// Defined in analytics.cpp, beside the client's state. Under the analytics lock: builds the
// recording inputs from the client's state with the current time and delivers the target (none
// unless the client runs).
void sync_recording_state();
// The client's clock (a test's clock when one is set).
std::chrono::system_clock::time_point analytics_now();

}  // namespace analytics
