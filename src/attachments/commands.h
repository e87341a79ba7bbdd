// The attachment commands of the UI.
//
// Thread-safety: `register_commands` runs once at start-up, on the main thread.
#pragma once

namespace tolvane {
class Commands;
}

namespace attachments::commands {

void register_commands(tolvane::Commands& commands);

}  // namespace attachments::commands
