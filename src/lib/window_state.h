// What one workspace window holds. The windows component fills in the rest of the record as it is
// built; the shell reads the workspace folder when a window is destroyed, and the transcript hooks
// and the sidecar reader find conversations through it.
//
// Thread-safety: plain values; reached only under AppState's window map lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ground/result.h"
#include "lib/conversation.h"
#include "lib/referenced_folder.h"
#include "lib/session.h"
#include "tasks/sync.h"

namespace tolvane {

struct WindowState {
    // Absent for an empty window.
    std::optional<std::filesystem::path> workspace_folder;
    // The folder the window shows (its workspace folder in every window built so far); absent for
    // an empty window.
    std::optional<std::filesystem::path> working_folder{};
    // Folders put beside the workspace for the agent, in the window's order.
    std::vector<persistence::ReferencedFolder> referenced_folders{};
    // Grant keys the user allowed for good in this window (every window on the same folder holds
    // the same keys); kept sorted, as the workspace's saved state lists them.
    std::set<std::string> always_allowed{};
    // The window's sessions, in the window's order, and the id of the one it shows (none when it
    // shows the folder itself).
    std::vector<Session> sessions{};
    std::optional<std::string> active_session_id{};
    // The conversations that work in the folder itself (used while no session is active).
    Conversations conversations{};
    // Per provider id, the latest non-empty choices made in any tab of the window.
    std::map<std::string, ConversationSetup> last_setup{};
    // How many sessions of the window took a numbered default name.
    std::uint64_t auto_named_sessions = 0;
    // What `next_window_generation` gave the window when it was created; tells it apart from a
    // later window under the same label.
    std::uint64_t generation = 0;

    // The conversation with that id among the window's own conversations, then those of each
    // session in order; null when none has it.
    Conversation* conversation_mut(const std::string& conversation_id);
    const Conversation* conversation(const std::string& conversation_id) const;
    // The session with that id, or null.
    Session* session(const std::string& session_id);
    const Session* session(const std::string& session_id) const;
    // The session `active_session_id` names, when it names one of the window's sessions.
    Session* active_session();
    const Session* active_session() const;
    // The conversations whose tabs the window shows: the active session's, else the window's own.
    Conversations& active_conversations();
    const Conversations& active_conversations() const;
    // When the active context holds no conversation record, adds a new "New chat" one (opened and
    // made active).
    void ensure_default_conversation();
    // Ids of every conversation open as a tab of the window or of one of its sessions; the
    // window-list save hands them to the transcript hooks so closed chats release their logs.
    std::set<std::string> open_conversation_ids() const;
};

using WindowMap = tasks::Guarded<std::map<std::string, WindowState>>;

// Runs `change` on the window `label` with the map's lock held and answers what it answers (a
// Result); "Window not found" when the window has no state. The lock is released on return, so
// callers save or read transcripts after it.
template <class Change>
auto with_window(WindowMap& windows, const std::string& label, Change change)
    -> decltype(change(std::declval<WindowState&>())) {
    auto locked = windows.lock();
    auto it = locked->find(label);
    if (it == locked->end()) return fail("Window not found");
    return change(it->second);
}

// Locks the map and answers the worktree folder of the window's active session, else its working
// folder. Fails with "Window state not found" (no such window) or "No working directory set".
Result<std::filesystem::path> window_working_dir(WindowMap& windows, const std::string& label);

// The next window generation of this process: 1 for the first call (the first window of a run),
// then one more each call (one atomic fetch-and-add). Called once for every window that is created.
std::uint64_t next_window_generation();

}  // namespace tolvane
