// Generated conversation titles and default session names. Until the sessions component names
// sessions, a generated title only retitles the conversation: no session is ever renamed here.
//
// Thread-safety: works on a WindowState the caller holds under the window map's lock.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "lib/window_state.h"

namespace session_names {

struct TitleOutcome {
    // Whether the conversation took the title.
    bool took = false;
    // The id and new name of a session that was renamed with it.
    std::optional<std::pair<std::string, std::string>> renamed_session;
};

// Sets the title of the conversation (the window's own first, then each session's) unless the
// title is empty or the user named the chat; a conversation that is not found changes nothing.
TitleOutcome apply_generated_title(tolvane::WindowState& window, const std::string& conversation_id,
                                   const std::string& title);

}  // namespace session_names
