// The Drive offline-status command.
//
// Thread-safety: `register_commands` runs once at start-up, on the main thread.
#pragma once

namespace tolvane {
class Commands;
}

namespace drive_offline {

void register_commands(tolvane::Commands& commands);

}  // namespace drive_offline
