// The session-recording state the UI's recorder follows: the identity and analytics session it may
// record under, or none; told to every window as the event "analytics-recording-state" whenever
// it changes.
//
// Not built yet: no replay gate opens, so the target is always none and nothing is emitted. Each
// operation does nothing and says so at debug level.
//
// Thread-safety: `recording_state` is pure. `deliver` is called under the analytics lock; `sync`
// and `sync_at` take that lock themselves, so they are never called while it is held.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "analytics/replay_gate.h"

namespace analytics {

struct RecordingTarget {
    std::string distinct_id;
    std::string session_id;
};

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

// The target the UI may record under, or none.
std::optional<RecordingTarget> recording_state(const Inputs& inputs);

}  // namespace recording

namespace recording_sync {

// Called by the first start: from then on a delivery may reach the windows.
void enable_emits();
// Re-evaluates the target from the analytics state and delivers it.
void sync();
// Re-evaluates at `moment` (when a gate's week ends), from a background task. Returns at once.
void sync_at(std::chrono::system_clock::time_point moment);
// Tells every window the target when it differs from the last one told, or a retry is due.
void deliver(const std::optional<RecordingTarget>& target);
// True while a failed delivery waits for its retry.
bool retry_pending();

}  // namespace recording_sync
}  // namespace analytics
