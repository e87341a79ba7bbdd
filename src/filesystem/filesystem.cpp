// The file system commands' shared hook and their registration.
#include "filesystem/filesystem.h"

#include <filesystem>
#include <optional>

#include "filesystem/register.h"
#include "home_writability/scan.h"
#include "lib/app_state.h"
#include "lib/managed.h"

namespace filesystem {

// Copies the window's folder under the window map's lock, releases it, then marks the folder's
// scan stale: the two locks are never held together.
tolvane::Hook<void(const std::string&)> mark_home_writability_stale{[](const std::string& label) {
    auto* state = tolvane::managed::try_get<tolvane::AppState>();
    if (!state) return;
    std::optional<std::filesystem::path> home;
    {
        auto windows = state->windows.lock();
        auto it = windows->find(label);
        if (it == windows->end() || !it->second.workspace_folder) return;
        home = *it->second.workspace_folder;
    }
    home_writability::scan::mark_stale(*home);
}};

void register_commands(tolvane::Commands& commands) {
    detail::register_tree_commands(commands);
    detail::register_search_commands(commands);
    detail::register_file_commands(commands);
    detail::register_scan_commands(commands);
}

}  // namespace filesystem
