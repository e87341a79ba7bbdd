// The referenced-folder commands.
//
// Thread-safety: `register_commands` runs once at start-up, on the main thread.
#pragma once

namespace tolvane {
class Commands;
}

namespace references {

void register_commands(tolvane::Commands& commands);

}  // namespace references
