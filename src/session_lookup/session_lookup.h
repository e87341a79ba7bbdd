// Finding one session of a window for a session command: the window's workspace folder, its
// private repository and a copy of the session, taken under the window map's lock and released
// before any git work.
//
// Thread-safety: takes the window map's lock for the lookup only; `private_folders::gitdir` may touch
// the disk, so callers run on pool threads.
#pragma once

#include <filesystem>
#include <string>

#include "ground/result.h"
#include "lib/session.h"

namespace tolvane {
struct AppState;
}

namespace session_lookup {

struct FoundSession {
    std::filesystem::path gitdir{};  // the workspace's private repository
    std::string folder{};            // the window's workspace folder, as the window holds it
    tolvane::Session session{};      // a copy, taken under the window map's lock
};

// The window `label`'s workspace folder and a copy of its session `session_id`. Fails, in this
// order, with "Window not found", "No working directory", "Session not found".
tolvane::Result<FoundSession> find_window_session(tolvane::AppState& app, const std::string& label,
                                                  const std::string& session_id);

// `find_window_session`, then the private repository of the folder (`private_folders::gitdir`, whose
// error text passes unchanged).
tolvane::Result<FoundSession> preview_session(tolvane::AppState& app, const std::string& label,
                                              const std::string& session_id);

}  // namespace session_lookup
