// Workspace file previews behind the `tolvanepreview` scheme, and the one rule that tells whether
// a path lies in a folder some open window works on. The scheme handler is declared with an honest
// default; the open-workspace test is built whole.
//
// Thread-safety: the handler may run on any thread and answers once through its responder.
// `is_within_open_workspace` holds the window map's lock for its whole check, the file-system
// calls that make each root canonical included: callers must not hold that lock.
#pragma once

#include <filesystem>

#include "platform/calls.h"

namespace tolvane {
struct AppState;
}

namespace html_preview {

// The `tolvanepreview` scheme handler. Default: 501 with a plain-text body saying it is not built.
void handle_request(platform::SchemeRequest request, platform::SchemeResponder responder);

// Whether `path` (made canonical by the caller; compared unchanged) equals or lies below an open
// workspace root, compared whole component by whole component (a root /a/b holds /a/b and /a/b/c,
// not /a/bc). The roots, per window in label order: the workspace folder, each referenced folder's
// `path`, each session's `worktree_path`; each is made canonical at every call and skipped when
// that fails. Changes nothing.
bool is_within_open_workspace(const std::filesystem::path& path, tolvane::AppState& state);

}  // namespace html_preview
