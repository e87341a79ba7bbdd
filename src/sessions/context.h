// A window's session list and its active context: which of its sessions (or its workspace folder
// itself) the window shows, in what order the sessions are listed and what they are called. The
// list and the choice live in the window's WindowState and reach disk only through the window-list
// save; the commands here save after every change they make, the operations leave saving to their
// callers (the session life cycle), which call them with the window map's lock held.
//
// Thread-safety: the operations work on a WindowState the caller holds under the window map's
// lock and do no input or output. The commands take that lock themselves, only for the lookup or
// the change, and release it before saving and before reading transcripts.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "conversations/conversation_view.h"
#include "ground/result.h"
#include "lib/session.h"
#include "lib/window_state.h"

namespace tolvane {
class Commands;
struct AppState;
}  // namespace tolvane

namespace sessions {

// What a window shows after its context changed: the folder it now works in and the tabs there.
struct SessionContext {
    // The workspace folder, or the active session's worktree path.
    std::string folder;
    // The holder's open tabs in tab order (open ids without a record skipped).
    std::vector<tolvane::ConversationInit> conversations;
    std::optional<std::string> active_conversation_id;
    // The active session's name; none while the folder is active.
    std::optional<std::string> session_name;
    std::optional<std::string> active_session_id;
    // Set only by the leave operation, when the session that should replace a window's last one
    // could not be made.
    std::optional<std::string> replacement_error;
};

// `folder`, `conversations`, `active_conversation_id`, `session_name`, `active_session_id` (null
// when absent), then `replacement_error` only when present.
nlohmann::ordered_json to_json(const SessionContext& context);

// --- Operations (window map lock held by the caller; memory only, the caller saves) -------------

// Makes the session `session_id` (none: the workspace folder) the window's active context and
// answers what it shows; a holder without an open tab gets a new "New chat" conversation. Fails,
// changing nothing, with "No working directory set" (folder asked, none set) or "Session not
// found".
tolvane::Result<SessionContext> enter_context(tolvane::WindowState& window,
                                              const std::optional<std::string>& session_id);

// Takes every session with that id out of the window (its conversations with it; its worktree,
// branch and files are the caller's) and enters the context that stays: the active session unless
// it was the one forgotten or names none, else the folder. When entering fails the session stays
// removed.
tolvane::Result<SessionContext> forget_session(tolvane::WindowState& window, const std::string& session_id);

// Makes the active context valid again: an active id naming one of the sessions stays; otherwise
// the last session becomes active, or the folder when there are none. A holder without an open tab
// gets a new "New chat" conversation. Answers the settled active session id.
std::optional<std::string> settle_active_context(tolvane::WindowState& window);

// Sorts the sessions by the position of their id in `ordered_ids` (an id listed twice counts at
// its last position; ids naming no session are ignored); unlisted sessions go last in their
// present order. An empty list changes nothing.
void apply_session_order(std::vector<tolvane::Session>& sessions, const std::vector<std::string>& ordered_ids);

// --- Commands ----------------------------------------------------------------------------------

// One view per session of the window `label`, in list order, with last turns filled from the
// transcripts of the window's workspace; an empty list when the window has no state.
std::vector<tolvane::SessionInfo> list_sessions(tolvane::AppState& app, const std::string& label);
// Sets the session's name exactly as given and saves. "Window not found", "Session not found".
tolvane::Status rename_session(tolvane::AppState& app, const std::string& label, const std::string& session_id,
                               const std::string& name);
// `apply_session_order` on the window's sessions, then saves. "Window not found".
tolvane::Status reorder_sessions(tolvane::AppState& app, const std::string& label,
                                 const std::vector<std::string>& ordered_ids);
// Enters the session (none: the workspace folder) after checking that its worktree is still a
// folder, saves, and answers the context with last turns filled. "Window not found", "Session not
// found", "Session directory no longer exists", "No working directory set"; nothing changes or is
// saved on failure.
tolvane::Result<SessionContext> switch_session(tolvane::AppState& app, const std::string& label,
                                               const std::optional<std::string>& session_id);

// `list_sessions`, `rename_session`, `reorder_sessions`, `switch_session`, and the commands of
// the session life cycle, the Save, the Pull and the previews.
void register_commands(tolvane::Commands& commands);

}  // namespace sessions
