// The command `active_installs`: synchronous, no arguments; answers a JSON array of every running
// install (`ActiveInstall`, see registry.h), in no particular order; `[]` when none runs.
//
// Thread-safety: registration happens before the loop runs.
#pragma once

namespace tolvane {
class Commands;
}

namespace installs {

void register_commands(tolvane::Commands& commands);

}  // namespace installs
