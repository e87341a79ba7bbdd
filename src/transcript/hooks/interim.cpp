// Interim bodies so callers link while the transcript state is being built; replaced by the real
// checkpoint, memory-trigger and diagnostics code.
#include <nlohmann/json.hpp>

#include "logging/logging.h"
#include "transcript/hooks/checkpoint.h"
#include "transcript/hooks/diagnostics.h"
#include "transcript/hooks/memory_trigger.h"

namespace transcript::hooks {

void checkpoint_turn(OpenWriter&, const std::string&, const std::string&, const transcript::ClosedTurn& turn) {
    if (turn.replay || !turn.used_tools) return;
    logging::warn("tolvane_desktop_lib::transcript::hooks",
                  std::string("[transcript] checkpoint of turn ")
                      .append(std::to_string(turn.seq))
                      .append(" failed: checkpoint commits are not available yet"));
}

void await_checkpoint(const std::string&) {}

void schedule_write(OpenWriter&, const std::string&) {}
std::chrono::milliseconds memory_delay() { return MEMORY_DELAY; }
void set_memory_delay(std::chrono::milliseconds) {}

void emit_diagnostics(const std::string&, const nlohmann::json&, const std::vector<diagnostic::DiagnosticHeader>&) {}

}  // namespace transcript::hooks
