// The chat tabs of a window: the six commands the UI changes them with (open, close, activate,
// rename, set the agent setup, mark as read), and the model lookup other components use.
//
// Each command changes the calling window's records under the window map's lock, releases it, and
// only when something changed has the window list saved (the save takes that lock itself). None
// emits an event or writes a file of its own.
//
// Thread-safety: the commands run on the main thread; `conversation_model` takes the window map's
// lock for the lookup only, so call it with no lock held.
#pragma once

#include <optional>
#include <string>

#include "lib/window_state.h"

namespace tolvane {
class Commands;
}

namespace conversations {

// The model of the conversation's setup; nothing when no window has `label`, the conversation is
// not found or its setup names none. Finds the conversation as `conversation_provider` does.
std::optional<std::string> conversation_model(tolvane::WindowMap& windows, const std::string& label,
                                              const std::optional<std::string>& conversation_id);

// Registers `open_conversation`, `close_conversation`, `activate_conversation`,
// `rename_conversation`, `set_conversation_setup` and `mark_read`.
void register_commands(tolvane::Commands& commands);

}  // namespace conversations
