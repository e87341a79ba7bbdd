// Answers to asks: the UI's `answer` command records the user's answer as the resolution of the
// waiting gate in the conversation's transcript, then delivers it to the running sidecar (never
// starting one), and only once the sidecar has it hands an "Always allow" and an accepted plan
// to the grants. An answer that cannot be delivered puts the gate back to wait, so the user can
// answer again. An answer whose request id never waited in the named conversation, nor was
// answered there before, is refused with nothing sent. `send_answer` writes one answer line and is shared with the grants.
//
// Thread-safety: every function may be called from any pool thread. The transcript lock is held
// only for the resolution and the putting back, never with the window map's lock, and never while
// the line is written; the sidecar slot's lock keeps answer lines whole among other lines.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ground/result.h"
#include "sidecar/sidecar.h"
#include "tasks/sync.h"

namespace tolvane {
class Commands;
}

namespace turn_hooks {

// The command's one argument: an object with these camelCase keys (others ignored), or an array
// of the six values in this order.
struct Answer {
    std::string conversation_id;
    // The ask's request id (the gate's `id` in the writer's waiting asks).
    std::string request_id;
    // Passed on unchanged; only "allow" and "accept" mean something to the core.
    std::string decision;
    // The answers to a question; absent and null both mean none.
    std::optional<nlohmann::json> answers;
    // Absent counts as false; null is refused.
    bool always_allow = false;
    // The provider the sidecar finds the harness by; absent and null both mean none.
    std::optional<std::string> provider;
};

// Reads an `Answer` from its object or array form; the error names the missing or mistyped key.
tolvane::Result<Answer> read_answer(const nlohmann::json& value);

// The answer line's value: exactly `answers` (or null), `cmd` "answer", `conversationId` (so the
// sidecar answers only that conversation's ask), `decision`, `provider` (or null) and
// `requestId`. It carries no credentials.
nlohmann::json answer_command(const Answer& answer);

// Writes the answer line to the running sidecar. "The sidecar is not running; cannot answer"
// when none runs (none is started), or the write's error text.
tolvane::Status send_answer(tasks::AsyncGuarded<sidecar::Sidecar>& slot, const Answer& answer);

// The command body for the window `label`: null on success, else the route's error text or the
// delivery's.
tolvane::Status answer(const std::string& label, const Answer& answer);

// Registers the command `answer`.
void register_answer_commands(tolvane::Commands& commands);

}  // namespace turn_hooks
