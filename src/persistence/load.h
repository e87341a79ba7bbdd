// Loading saved windows: the saved state turned back into windows. At start-up the current
// account's window refs in `install.json` become `PersistedWindow` records filled from their
// folders' `workspace.json` (`load_windows`); a window created later gets its record the same way
// (`persisted_window_for`); with no saved window to restore, the recent workspaces become records
// too (`recent_workspace_windows`). The start-up code orders the records (`plan_window_restore`),
// and the window's creator turns each into the window's live state (`window_state_from_persisted`).
//
// Nothing here fails: every problem gives a smaller window (an unreadable record an empty state, a
// missing conversation file one conversation fewer, a missing worktree one session fewer).
//
// Thread-safety: every function runs on the caller's thread and may be called from any thread.
// `load_windows` holds `machine::LOCK` only inside `machine::get`; `persisted_window_for` holds the
// store's lock only inside `workspaces::load` and then the retired-session set's lock only while
// copying it, never both; none of them holds the window map. `window_state_from_persisted` and
// `sessions_from_persisted` take no lock; the lookups they are given read files on this thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "lib/recent_project.h"
#include "lib/session.h"
#include "lib/window_state.h"
#include "project_records/conversation_lists.h"
#include "project_records/persisted_window.h"
#include "project_records/saved_session.h"

namespace tolvane {
struct AppState;
}

namespace persistence {

// The current account's saved windows, in the order of their refs in `install.json` (read with
// `machine::get`, which creates the file when it is missing): one `persisted_window_for` per ref
// whose `account` is the current account; refs of other accounts and refs without one are
// skipped, and so is a ref whose label or folder (exact text) an earlier ref of the account
// already names: one window per workspace folder and per label comes back, as opening a folder
// gives, however often a damaged or hand-made list repeats one (one warning counts the skipped
// refs). None with no current account. Writes nothing else.
std::vector<project_records::PersistedWindow> load_windows(tolvane::AppState& app);

// The first state of a window `label` on `folder`: without a folder, an empty window; with a
// folder that has no record the store reads (missing, unparsable, newer, unreadable), the label
// and the folder alone; otherwise the record's project state without the sessions in the
// retired-session set. `active_session_id` is passed on as stored, even when it named a retired
// session (`window_state_from_persisted` drops it then).
project_records::PersistedWindow persisted_window_for(tolvane::AppState& app, const std::string& label,
                                     const std::optional<std::string>& folder);

// One `persisted_window_for` per recent workspace, in order, each labelled "main" with the
// workspace's path as folder.
std::vector<project_records::PersistedWindow> recent_workspace_windows(tolvane::AppState& app,
                                                      const std::vector<tolvane::RecentProject>& recent);

// The windows in build order: those labelled exactly "main" first, then by label in ascending
// byte order (a stable sort); the first is relabelled "main". Nothing is dropped or merged; an
// empty list stays empty.
std::vector<project_records::PersistedWindow> plan_window_restore(std::vector<project_records::PersistedWindow> windows);

// The window's live state: the conversation list from `PersistedConversations::hydrate` (an
// empty one stays empty), at most RESTORE_LIMIT sessions from `sessions_from_persisted`, the
// active session id only when one of those sessions has it, and the folder (as workspace and
// working folder), last setups, grant keys, session count and referenced folders copied. The
// generation is 0: the window's creator sets it.
tolvane::WindowState window_state_from_persisted(const project_records::PersistedWindow& window, const project_records::ConversationLoader& load,
                                                 const project_records::LastTurnLookup& last_turn);

// The saved sessions whose worktree folder is there (`worktree_present`, which logs why one is
// dropped), in order, at most `limit` (later sessions are not examined), each with its
// conversations hydrated; a session that comes back with no open tab gets one new "New chat",
// opened and active.
std::vector<tolvane::Session> sessions_from_persisted(const std::vector<project_records::PersistedSession>& saved, std::size_t limit,
                                                      const project_records::ConversationLoader& load,
                                                      const project_records::LastTurnLookup& last_turn);

}  // namespace persistence
