// Saving what the open windows hold, so that the next launch, or a later window on the same
// folder, finds it again. Three stores receive it: each folder's project state goes into its
// `workspace.json` through `workspaces::update`, each conversation into its `conversation.json`
// through `conversation_files::save_lists`, and the current account's window list into the window
// refs of `install.json` through one `machine::update`. This component owns no file of its own.
// Every save looks at every record of the windows open at that moment; what it keeps between saves
// is each folder's last complete save, so that a folder whose windows and record file are as that
// save left them is not rebuilt (any failure forgets it, and the next save writes all of it).
//
// Thread-safety: `save_every_window` runs on the caller's thread (the main thread, pool tasks, the
// sidecar's reader) and blocks it for the whole save. A caller holds none of the locks below when
// it calls it or `forget_saved_sessions`. Locks, in the only order they are taken: `SAVE`; the
// window map (held only while it is copied, released before anything else is locked); the
// retired-session set and the retired-conversation set (each released at once); per folder the
// conversation files' lock and inside it `workspaces::LOCK` (both released before the next
// folder); `machine::LOCK`; then the window geometry store's. The window map is never held while a
// file is touched or another component is called. The pure functions below take no lock.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"
#include "lib/conversation.h"
#include "lib/session.h"
#include "lib/window_state.h"
#include "machine/machine.h"
#include "persistence/persistence.h"
#include "project_records/project_state.h"

namespace tolvane {
struct AppState;
}

namespace persistence {

// Serialises whole saves; taken after the early checks and held to the end of the save.
extern std::mutex SAVE;

// The body of the hook `persistence::save_windows`, in this order:
//  1. `close_left_conversations` (on every call, even when the rest is skipped);
//  2. stops when state saving is off (`state_saving_off`), while an account switch runs, or with
//     no current account;
//  3. under `SAVE`: copies from the window map, in one pass, one window ref per window (label,
//     folder when it has one, the current account) and each folder's windows; copies the
//     retired-session set;
//  4. per folder (its project state and its records list by list, from its windows)
//     `conversation_files::save_lists` with the record's write as its state step, with the
//     retired-session set and the conversations kept Saves ended (`retired_conversations`);
//  5. the window list (`save_window_list`); a failure logs "Failed to persist the window list:
//     <error>" at error level. Once written, the geometry of windows closed for good goes
//     (`platform::keep_window_geometry_of` with the labels of every saved window, of any account,
//     and "main" and "whats-new", which every launch gives again).
// Does nothing when no `AppState` is registered. Never fails: every failure is logged, and each
// record it could not write is in the answer (a workspace record, with its folder; a conversation
// file, with its folder and id; the window list).
SaveReport save_every_window();

// Hands the ids of every tab open in any window or any of its sessions to
// `open_transcripts::retain` (called with no lock of this component held), so the transcript
// writers of closed chats are retired. Skipped when the transcript state is not registered.
void close_left_conversations(tolvane::AppState& app);

// The saved form of each session, in list order (`PersistedSession::of`).
std::vector<project_records::PersistedSession> to_persisted_sessions(const std::vector<tolvane::Session>& sessions);

// The window refs of the windows in the map's order: `label`, `folder` (none for an empty window),
// `account`.
std::vector<machine::WindowRef> window_refs(const std::map<std::string, tolvane::WindowState>& windows,
                                            const std::string& account);

// Writes `state` as the project state of `folder` with one `workspaces::update`: the state's
// sessions get the stored `ids` they lack (`keep_held_sessions_conversations`), the stored
// record's sessions that must survive are added (`keep_closed_windows_sessions`), so are the
// stored `ids` the state lacks (`keep_closed_windows_conversations`; neither carries over a
// retired conversation id), then the record's whole project state is replaced; its other keys
// stay. Answers the conversation ids the written record refers to (`conversation_ids_of`), or none
// when it was not written, after logging "Failed to persist the workspace <folder>: <store's
// error>" at error level and putting the store's error in `failure` when given. The record is the
// one inside `workspaces_root` when given (`workspaces::update_in`), else the current account's.
std::optional<std::set<std::string>> save_workspace(std::string_view folder, project_records::ProjectState state,
                                                    const std::set<std::string>& retired_session_ids,
                                                    const std::set<std::string>& retired_conversation_ids = {},
                                                    std::string* failure = nullptr,
                                                    const std::filesystem::path* workspaces_root = nullptr);

// Appends to the state's sessions a copy of each stored session, in stored order, that the state
// does not hold (by id), that is not retired, and whose worktree is present (`worktree_present`).
void keep_closed_windows_sessions(project_records::ProjectState& state, const std::vector<project_records::PersistedSession>& stored,
                                  const std::set<std::string>& retired_session_ids);

// Appends to each session the state holds the `ids` of the stored session with its id that its
// lists lack and that are not retired, in stored order, without opening them: what a window did not
// take back of a session (past the restore limit, or a record that did not load) stays
// referenced, so its `conversation.json` is not pruned.
void keep_held_sessions_conversations(project_records::ProjectState& state, const std::vector<project_records::PersistedSession>& stored,
                                      const std::set<std::string>& retired_conversation_ids);

// Appends to the state's `ids` each stored id it lacks and that is not retired, in stored order,
// without opening it: a window on the folder that has closed keeps its conversations referenced.
void keep_closed_windows_conversations(project_records::ProjectState& state, const project_records::PersistedConversations& stored,
                                       const std::set<std::string>& retired_conversation_ids);

// A copy of the conversation ids `retire_conversations` (persistence.h) retired so far.
std::set<std::string> retired_conversations();

// Whether the saved session's worktree folder is there (links followed):
//   a folder: true;
//   something else: false, warning "dropping session <id>: its worktree path is not a folder: <path>";
//   missing, or a parent is not a folder: false, warning "dropping session <id>: its worktree folder
//   is missing: <path>";
//   any other failure: true, warning "keeping session <id>: its worktree folder could not be
//   checked: <path>: <os text>".
// The id is shown through `logging::outside_value`, the path through `accounts::log_path` and then
// `logging::outside_value`: both come from a record and may hold a line break.
bool worktree_present(const project_records::PersistedSession& session);

// The `ids` of the state and of each of its sessions.
std::set<std::string> conversation_ids_of(const project_records::ProjectState& state);

// Removes the sessions with these ids from the folder's stored project state (one
// `workspaces::update`; a missing record is written with an empty state). Does nothing once state
// saving is off. A failure logs "Failed to forget the deleted sessions of <folder>: <error>" at
// error level.
void forget_saved_sessions(std::string_view folder, const std::vector<std::string>& session_ids);

// Replaces the current account's refs in `install.json` with `refs` in one `machine::update`
// (which reads, sets an unparsable file aside, refuses a newer or unreadable one, writes version 1
// and sends one `install-changed`): refs of other accounts and refs without an account stay, in
// their order, ahead of `refs`. Answers the record as written. Errors: `machine::update`'s texts.
tolvane::Result<machine::Install> save_window_list(const std::vector<machine::WindowRef>& refs,
                                                   const std::string& account);

}  // namespace persistence
