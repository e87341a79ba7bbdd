// The sandbox isolation probe: whether this machine offers an isolation backend for sandboxed
// chats is known only inside the sidecar, so the command `probe_sandbox_isolation` writes one
// `sandbox_status` line and returns; the sidecar's answer reaches the asking window as a
// `session-event` whose id starts with its label.
//
// Thread-safety: may be called from any pool thread; it blocks on the sidecar slot.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "ground/result.h"

namespace tolvane {
class Commands;
}

namespace tolvane::sandbox_probe {

// `{"cmd":"sandbox_status","id":"<label>__sandbox_status"}`.
nlohmann::json status_command(const std::string& label);

// Writes the line for window `label`, starting a sidecar when none runs; fails with the sender's
// text.
Status probe_sandbox_isolation(const std::string& label);

// Registers `probe_sandbox_isolation`.
void register_commands(Commands& commands);

}  // namespace tolvane::sandbox_probe
