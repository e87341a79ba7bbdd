// The list of known workspaces: the menu's recent entries and the record of closed workspaces.
// Only the operations the shell calls are declared so far, as hooks with honest defaults.
//
// Thread-safety: the hooks may be called and set from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "lib/hook.h"

namespace workspace_list {

// One recent workspace as the menu bar shows it.
struct MenuView {
    std::filesystem::path folder;
    std::string name;
};

// The recent-workspace entries of the menu bar, most recent first.
// Default: none, and a debug line says so.
extern tolvane::Hook<std::vector<MenuView>()> menu_views;

// Updates the workspace list when the window of `folder` closes.
// Default: does nothing and says so at debug level.
extern tolvane::Hook<void(const std::filesystem::path& folder)> record_workspace_closed;

}  // namespace workspace_list
