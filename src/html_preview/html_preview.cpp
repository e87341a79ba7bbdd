// File previews' scheme handler default, and the open-workspace test.
#include "html_preview/html_preview.h"

#include <system_error>

#include "lib/app_state.h"
#include "platform/not_implemented.h"

namespace html_preview {

namespace {

// `path` equals `root` or lies below it, whole components compared; empty components (a trailing
// "/") do not count.
bool workspace_root_holds_path(const std::filesystem::path& root, const std::filesystem::path& path) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r) {
        if (r->empty()) continue;
        while (p != path.end() && p->empty()) ++p;
        if (p == path.end() || *p != *r) return false;
        ++p;
    }
    return true;
}

bool canonical_workspace_root_holds(const std::filesystem::path& root, const std::filesystem::path& path) {
    if (root.empty()) return false;
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::canonical(root, ec);
    if (ec) return false;
    return workspace_root_holds_path(canonical, path);
}

}  // namespace

void handle_request(platform::SchemeRequest, platform::SchemeResponder responder) {
    responder.respond(platform::not_implemented("file previews (tolvanepreview) are not built yet"));
}

bool is_within_open_workspace(const std::filesystem::path& path, tolvane::AppState& state) {
    auto windows = state.windows.lock();
    for (const auto& [label, window] : *windows) {
        if (window.workspace_folder && canonical_workspace_root_holds(*window.workspace_folder, path)) return true;
        for (const auto& folder : window.referenced_folders) {
            if (canonical_workspace_root_holds(folder.path, path)) return true;
        }
        for (const auto& session : window.sessions) {
            if (canonical_workspace_root_holds(session.worktree_path, path)) return true;
        }
    }
    return false;
}

}  // namespace html_preview
