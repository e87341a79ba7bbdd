// Making sure a window works in a session: the window's own tabs, when one of them holds a chat
// worth keeping, move into a new session; a window without sessions gets its first one; then the
// active session is settled and the window list saved.
//
// Thread-safety: blocks (it may create a session); pool threads only. Holds the window's own
// asynchronous lock (`AppState::window_lock`) for the whole call, so two calls for one window run
// one after the other; takes the window map's lock only for each lookup or change, never across
// the creation.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "ground/result.h"
#include "lib/conversation.h"

namespace tolvane {
struct AppState;
}

namespace sessions {

struct EnsureSessionResult {
    // The window's own tabs held content and moved into a new session.
    bool migrated_home_tabs = false;
    std::optional<std::string> active_session_id;
    // None when no first session was tried; else the outcome of that creation: none on success,
    // the failure text otherwise.
    std::optional<std::optional<std::string>> first_session;
};
// `migrated_home_tabs`, `active_session_id` (null when none), `first_session` (null, or
// {"error": null or the text}).
nlohmann::ordered_json to_json(const EnsureSessionResult& result);

// A tab holds content when it has a provider session bound or a title other than "New chat".
bool holds_content(const tolvane::Conversation& conversation);
// The name of the session the window's own tabs move into: the active tab's title, else the first
// title that is not "New chat"; "Untitled" for "New chat" or when there is none.
std::string migrated_session_name(const tolvane::Conversations& conversations);

// Errors: "Window not found" tagged "[rs:sessions::ensure_session_active_inner] "; a failed move
// of the tabs with the creation's text tagged "[rs:sessions::ensure_session_active] " ("cancelled",
// "workspace_prepare_failed" and tagged texts unchanged), the tabs put back. A failed first session
// is no failure: it is logged and answered in `first_session`.
tolvane::Result<EnsureSessionResult> ensure_session_active(tolvane::AppState& app, const std::string& label);

}  // namespace sessions
