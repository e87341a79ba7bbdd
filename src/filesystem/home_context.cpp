/*
 * Maps a path to the open window that holds it by testing each window's home and then its session
 * worktrees, all under one lock, with the answer copied out before that lock is released.
 */
#include "filesystem/home_context.h"

#include "home_writability/scan.h"
#include "lib/app_state.h"

namespace filesystem {

std::optional<HomeContext> resolve_home_context(const std::filesystem::path& path, tolvane::AppState& state) {
    auto windows = state.windows.lock();
    for (const auto& [label, window] : *windows) {
        if (!window.workspace_folder) continue;
        const std::filesystem::path& home = *window.workspace_folder;
        if (auto key = home_writability::scan::home_relative_key(home, path)) {
            return HomeContext{home, std::move(*key), std::nullopt};
        }
        for (const auto& session : window.sessions) {
            if (auto key = home_writability::scan::home_relative_key(session.worktree_path, path)) {
                // Joining an empty key would leave a trailing separator ("/a/" instead of "/a"),
                // so the worktree's root maps to the home itself.
                std::filesystem::path ghost = key->empty() ? home : home / *key;
                return HomeContext{home, std::move(*key), std::move(ghost)};
            }
        }
    }
    return std::nullopt;
}

}  // namespace filesystem
