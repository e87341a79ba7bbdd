// Replaying a provider's history into a conversation whose transcript cannot show the chat: the
// command `load_session_history` binds a harness session id the UI passes, decides whether a
// replay is needed, and either asks the sidecar for the session's history (answer true; the window
// then waits for `replay_done`) or marks the log as replayed and sends `replay_done` at once
// (answer false).
//
// Thread-safety: may be called from any pool thread; it blocks on the sidecar slot. The window
// map's lock is held only while the window's records are read and the session bound, never
// together with a transcript lock, a save or a send.
#pragma once

#include <optional>
#include <string>

#include "ground/result.h"

namespace tolvane {
class Commands;
}

namespace tolvane::history {

struct LoadArgs {
    std::optional<std::string> conversation_id;
    // The harness's session id to bind to the conversation.
    std::optional<std::string> session_id;
    std::optional<std::string> provider;
};

// The command's body for the window `label`: true when a `history` request was sent (after the
// provider's program, as `set_bin`, when this sidecar was not told it yet). Fails with "Window
// state not found", "No working directory", the transcript's texts, the program resolution's text
// (nothing is then sent or marked) or the sender's text.
Result<bool> load_session_history(const std::string& label, const LoadArgs& args);

// Registers `load_session_history`.
void register_commands(Commands& commands);

}  // namespace tolvane::history
