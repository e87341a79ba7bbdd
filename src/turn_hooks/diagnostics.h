// Diagnostics for the UI: the developer view's reads of a conversation's diagnostic file (the
// summaries of a range of turns, one stored text) and the push of each new record's summary to the
// window while developer annotations are on.
//
// Thread-safety: the reads take the application state's window lock inside `route`, release it,
// and then read under the transcript state's `writers` lock. `emit_diagnostics` takes no lock; it
// is called after the `writers` lock is released.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ground/result.h"
#include "transcript/diagnostic/record.h"

namespace tolvane {
class Commands;
}

namespace turn_hooks {

// The summaries of the records of turns `from` to `to`, both included.
tolvane::Result<transcript::diagnostic::DiagnosticMeta> read_diagnostics(const std::string& window_label,
                                                             const std::string& conversation_id,
                                                             std::uint64_t from, std::uint64_t to);

// The stored text a key names; none when it names nothing.
tolvane::Result<std::optional<transcript::diagnostic::Body>> read_diagnostic_body(const std::string& window_label,
                                                                      const std::string& conversation_id,
                                                                      const transcript::diagnostic::BodyKey& key);

// Sends each header, in order, to the window as a "diagnostic" session-event carrying the event's
// `id` (null when it had none), while developer annotations are on; else nothing.
void emit_diagnostics(const std::string& window_label, const nlohmann::json& event_id,
                      const std::vector<transcript::diagnostic::DiagnosticHeader>& headers);

// Registers `read_diagnostics` and `read_diagnostic_body`.
void register_diagnostic_commands(tolvane::Commands& commands);

}  // namespace turn_hooks
