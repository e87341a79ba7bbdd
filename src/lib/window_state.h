// What one workspace window holds. The windows component fills in the rest of the record as it is
// built; the shell reads the workspace folder when a window is destroyed, and the transcript hooks
// and the sidecar reader find conversations through it.
//
// Thread-safety: plain values; reached only under AppState's window map lock.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "conversations/conversations.h"
#include "persistence/persistence.h"

namespace tolvane {

// A session of a window: its id, the folder of its worktree and the conversations it holds.
struct WindowSession {
    std::string id;
    std::filesystem::path worktree_path;
    conversations::Conversations conversations{};
};

struct WindowState {
    // Absent for an empty window.
    std::optional<std::filesystem::path> workspace_folder;
    // Folders put beside the workspace for the agent, in the window's order.
    std::vector<persistence::ReferencedFolder> referenced_folders{};
    // Grant keys the user allowed for good in this window (every window on the same folder holds
    // the same keys); kept sorted, as the workspace's saved state lists them.
    std::set<std::string> always_allowed{};
    // The window's sessions, in the window's order, and the id of the one it shows (none when it
    // shows the folder itself).
    std::vector<WindowSession> sessions{};
    std::optional<std::string> active_session_id{};
    // The conversations that work in the folder itself.
    conversations::Conversations conversations{};

    // The conversation with that id among the window's own conversations, then those of each
    // session in order; null when none has it.
    conversations::Conversation* conversation_mut(const std::string& conversation_id);
    const conversations::Conversation* conversation(const std::string& conversation_id) const;
    // Ids of every conversation open as a tab of the window or of one of its sessions; the
    // window-list save hands them to the transcript hooks so closed chats release their logs.
    std::set<std::string> open_conversation_ids() const;
};

}  // namespace tolvane
