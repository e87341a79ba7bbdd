// Opening a folder in a window and moving a window to another folder: the commands.
//
// Thread-safety: `register_commands` runs once at start-up, on the main thread.
#pragma once

namespace tolvane {
class Commands;
}

namespace workspace_open {

void register_commands(tolvane::Commands& commands);

}  // namespace workspace_open
