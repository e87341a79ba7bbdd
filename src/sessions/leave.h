// A session ending for good, seen from its window: `leave_session` takes it out of the window,
// closes its chats (their titles kept for resuming), drops it from the workspace's saved state and
// settles what the window shows next; the window's last session is replaced by a new one.
// `discard_session` first removes the session's worktree, branch and per-session refs, then
// leaves it and saves the window list; a kill on the way is finished at the next start.
//
// Thread-safety: both block (git, the transcript reader, a possible creation); pool threads only.
// The window map's lock is taken only for each lookup or change. `discard_session` holds the
// session worktree's lock only around its git steps, and releases it before it leaves the session:
// leaving the last session creates one, which takes the gitdir's main lock, and a Save holds that
// main lock while it waits for the worktree lock.
#pragma once

#include <string>

#include "ground/result.h"
#include "lib/hook.h"
#include "sessions/context.h"

namespace tolvane {
struct AppState;
}

namespace sessions {

// Takes the session `session_id` out of the window `label` and answers the context the window
// shows then, its views' last turns filled. The window's last session is replaced by a new one
// (numbered default name) that becomes active; when that creation fails the answer carries its
// text in `replacement_error` and a warning "[sessions] no session after the last deletion: <text>"
// is logged. Does not save the window list: callers do. Errors: "Window not found" (before or after
// the replacement), the texts of `forget_session` and `enter_context`.
tolvane::Result<SessionContext> leave_session(tolvane::AppState& app, const std::string& label,
                                              const std::string& session_id);

// Notes the removal (sessions/session_changes.h), removes the session's worktree ("worktree remove
// --force"), branch ("branch -D"), stale worktree records ("worktree prune") and both per-session
// refs, each failure ignored, under the worktree's lock; then, with that lock released,
// `leave_session` and the window-list save, and last what a failed git step left, the note going
// when nothing of the session remains. Errors, before
// anything is done: "Window not found", "No working directory", "Session not found", the
// private repository's lookup text; after: `leave_session`'s text (the window list unsaved).
tolvane::Result<SessionContext> discard_session(tolvane::AppState& app, const std::string& label,
                                                const std::string& session_id);

namespace detail {
// Called by `discard_session` after its git steps, with the worktree lock released and before the
// session is left. Tests pause a discard here. Default: does nothing.
extern tolvane::Hook<void(const std::string& session_id)> after_discard_git_steps;
}  // namespace detail

}  // namespace sessions
