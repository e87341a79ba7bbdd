// What one workspace window holds. The windows component fills in the rest of the record as it is
// built; the shell itself reads only the workspace folder when a window is destroyed.
#pragma once

#include <filesystem>
#include <optional>

namespace tolvane {

struct WindowState {
    // Absent for an empty window.
    std::optional<std::filesystem::path> workspace_folder;
};

}  // namespace tolvane
