// The session and window lookups of the checkpoint commands, each under the window map's lock for
// the lookup only.
#include <system_error>
#include <utility>
#include <vector>

#include "checkpoint/files.h"
#include "checkpoint/setup.h"
#include "lib/app_state.h"
#include "lib/managed.h"

namespace checkpoint {
namespace {

namespace fs = std::filesystem;

// The first session of any window whose worktree is exactly `path`, passed to `read`.
template <class T, class Read>
T with_session_at(const std::string& path, T fallback, Read read) {
    auto* app = tolvane::managed::try_get<tolvane::AppState>();
    if (!app) return fallback;
    auto windows = app->windows.lock();
    for (const auto& [label, window] : *windows)
        for (const tolvane::Session& session : window.sessions)
            if (session.worktree_path == path) return read(session);
    return fallback;
}

}  // namespace

std::optional<std::string> fork_point_for(const std::string& path) {
    return with_session_at<std::optional<std::string>>(path, std::nullopt,
                                                       [](const tolvane::Session& s) { return s.fork_point; });
}

bool baseline_pending_for(const std::string& path) {
    return with_session_at<bool>(path, false, [](const tolvane::Session& s) { return s.baseline_pending; });
}

std::optional<SessionNaming> session_naming_for(const std::string& path) {
    auto* app = tolvane::managed::try_get<tolvane::AppState>();
    if (!app) return std::nullopt;
    std::vector<std::pair<std::string, SessionNaming>> sessions;
    {
        auto windows = app->windows.lock();
        for (const auto& [label, window] : *windows)
            for (const tolvane::Session& session : window.sessions) {
                if (session.worktree_path == path) return SessionNaming{session.name, session.branch};
                sessions.push_back({session.worktree_path, SessionNaming{session.name, session.branch}});
            }
    }
    const auto wanted = files::canonical_or_none(path);
    if (!wanted) return std::nullopt;
    for (auto& [worktree, naming] : sessions)
        if (files::canonical_or_none(worktree) == wanted) return std::move(naming);
    return std::nullopt;
}

tolvane::Result<std::string> folder_open_in_window(const std::string& window, const std::string& path) {
    auto* app = tolvane::managed::try_get<tolvane::AppState>();
    if (!app || path.empty()) return tolvane::fail(NOT_THIS_WINDOWS_FOLDER);
    std::vector<fs::path> open;
    {
        auto windows = app->windows.lock();
        auto it = windows->find(window);
        if (it == windows->end()) return tolvane::fail(NOT_THIS_WINDOWS_FOLDER);
        if (it->second.workspace_folder) open.push_back(*it->second.workspace_folder);
        for (const tolvane::Session& session : it->second.sessions) open.emplace_back(session.worktree_path);
    }
    for (const fs::path& folder : open)
        if (folder.native() == path) return folder.native();
    // Spelled differently: compare the resolved folders (the disk is read outside the lock). The
    // answer is the window's own spelling: the text of `path` (a ".." through another workspace, a
    // link) would pick the private repository and the session rules by what it names, not by the
    // folder that was admitted.
    const auto wanted = files::canonical_or_none(path);
    if (!wanted) return tolvane::fail(NOT_THIS_WINDOWS_FOLDER);
    for (const fs::path& folder : open)
        if (files::canonical_or_none(folder) == wanted) return folder.native();
    return tolvane::fail(NOT_THIS_WINDOWS_FOLDER);
}

}  // namespace checkpoint
