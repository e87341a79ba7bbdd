// The chat tabs of a window: the six commands the UI changes them with (open, close, activate,
// rename, set the agent setup, mark as read), and the model lookup other components use.
//
// Each command changes the calling window's records under the window map's lock, releases it, and
// only when something changed has the window list saved (the save takes that lock itself). None
// emits an event or writes a file of its own.
//
// Thread-safety: the commands run on the main thread.
#pragma once

#include <optional>
#include <string>

#include "lib/window_state.h"

namespace tolvane {
class Commands;
}

namespace conversations {

// Registers `open_conversation`, `close_conversation`, `activate_conversation`,
// `rename_conversation`, `set_conversation_setup` and `mark_read`.
void register_commands(tolvane::Commands& commands);

}  // namespace conversations
