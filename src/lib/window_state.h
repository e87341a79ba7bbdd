// What one workspace window holds. The windows component fills in the rest of the record as it is
// built; the shell itself reads only the workspace folder when a window is destroyed.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tolvane {

// A session of a window: its id and the folder of its worktree.
struct WindowSession {
    std::string id;
    std::filesystem::path worktree_path;
};

struct WindowState {
    // Absent for an empty window.
    std::optional<std::filesystem::path> workspace_folder;
    // Grant keys the user allowed for good in this window (every window on the same folder holds
    // the same keys); kept sorted, as the workspace's saved state lists them.
    std::set<std::string> always_allowed{};
    // The window's sessions, and the id of the one it shows (none when it shows the folder itself).
    std::vector<WindowSession> sessions{};
    std::optional<std::string> active_session_id{};
};

}  // namespace tolvane
