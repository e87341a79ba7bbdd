// Which open window a path belongs to: the window's home folder, or one of its session worktrees.
// The file tree reads the home's read-only marks and its oversized files through it; the list of
// read-only folders finds the home through it.
//
// Thread-safety: `resolve_home_context` takes the window map's lock only while it searches and
// copies the texts out; callers must not hold that lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tolvane {
struct AppState;
}

namespace filesystem {

struct HomeContext {
    // The window's home folder, as the window holds it.
    std::filesystem::path home;
    // The path's plain names below its root (the home, or the session worktree that holds it)
    // joined with "/"; the root itself gives the empty text.
    std::string key;
    // For a path inside a session worktree: the home joined with `key`, the matching folder of the
    // user's own folder. None for a path inside the home.
    std::optional<std::filesystem::path> ghost;

    bool operator==(const HomeContext&) const = default;
};

// Visits the windows in label order, skipping windows without a home folder: the first window
// whose home holds `path` (`home_writability::scan::home_relative_key`, components as passed in,
// nothing resolved) answers {home, key, no ghost}; else its sessions in order, the first whose
// worktree holds it answers {home, key, home / key}. None when no window holds it.
std::optional<HomeContext> resolve_home_context(const std::filesystem::path& path, tolvane::AppState& state);

}  // namespace filesystem
