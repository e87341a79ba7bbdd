// Moving a window onto a folder in place (`set_working_directory`): an empty window takes a folder,
// a window whose folder went missing is pointed at its new location, or a window is set again to
// the folder it shows. A window that really changes folder leaves its sessions behind: those no
// other window holds are retired (their ids join `AppState::retired_sessions`, their saved records
// are forgotten, their worktrees, branches and per-session refs are deleted from the old
// workspace's private repository), and it takes up the new folder's saved sessions, active
// session, referenced folders and grants with one fresh conversation.
//
// Thread-safety: `set_working_directory` runs on a pool thread and may run for several windows at
// once. The window map's lock is never held across a file read, a save or a git command; while it
// is held, the read-only scan cache's lock and then the retired-session set's lock are taken, each
// briefly, in that order. The other functions take no lock and touch only what they are given
// (`probe_folder` reads file status; `remove_retired_sessions` runs git).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ground/result.h"
#include "lib/session.h"
#include "lib/window_state.h"
#include "project_records/conversation_lists.h"
#include "project_records/project_state.h"

namespace tolvane {
struct AppState;
}

namespace workspace_open {

// What a look at a path found (file status, links followed).
struct FolderProbe {
    bool exists = false;
    bool is_directory = false;
    bool operator==(const FolderProbe&) const = default;
};

// Probes `path`; a directory's path is replaced by its canonical spelling (`workspaces::opened_as`).
// A status that cannot be read, and text that is not `usable_folder_text` (relative, or holding a
// NUL byte), count as nothing there.
FolderProbe probe_folder(std::string& path);

// The ids of every session of every window other than `label`.
std::set<std::string> sessions_held_elsewhere(const std::map<std::string, tolvane::WindowState>& windows,
                                              const std::string& label);

// What a folder brings to a window: its saved state (empty when it has none) and the sessions
// rebuilt from it.
struct FolderState {
    project_records::ProjectState state;
    std::vector<tolvane::Session> sessions;

    // At most SESSION_LIMIT saved sessions rebuilt by `persistence::sessions_from_persisted`
    // (missing worktrees skipped, conversations read through `load` and `last_turn`).
    static FolderState load(std::optional<project_records::ProjectState> saved, const project_records::ConversationLoader& load,
                            const project_records::LastTurnLookup& last_turn);
};

inline constexpr std::size_t SESSION_LIMIT = 200;

// A session a window leaves behind.
struct RetiredSession {
    std::string id;
    std::string worktree_path;
    std::string branch;
    bool operator==(const RetiredSession&) const = default;
};

// Moves `window` over to `folder`: retires, in order, each of its sessions whose id is not in
// `held_elsewhere`; takes the folder's sessions that are not in `retired`, its active session when
// one of those has it, its referenced folders, session count and grants; replaces the window's
// conversations by one new open conversation. The window's `last_setup` and folders stay (the
// caller sets the folder). Answers the retired sessions.
std::vector<RetiredSession> change_folder(tolvane::WindowState& window, FolderState folder,
                                          const std::set<std::string>& held_elsewhere,
                                          const std::set<std::string>& retired);

// Deletes what is left of retired sessions in `previous`'s private repository, each result
// ignored: for a session whose worktree path is a session folder of this app (inside the app data
// folder), `git worktree remove --force`; for a branch starting with "session/", `git branch -D`
// and the removal of its two per-session refs (`sessions::session_ref_names`); a session failing
// either test is left in place with the warning "workspace: left session <id> in place: <path> is
// not a session folder of this app". Then `git worktree prune`. Nothing runs when the repository
// has no `HEAD` file.
void remove_retired_sessions(const std::string& previous, const std::vector<RetiredSession>& retired);

// The command's work for window `label`: null, or a refusal tagged
// "[rs:workspace_open::set_working_directory] ..." ("That isn't a folder", "That workspace has
// moved or been deleted"). A window with an active session answers success and keeps its folder.
tolvane::Status set_working_directory(tolvane::AppState& app, const std::string& label, std::string path);

}  // namespace workspace_open
