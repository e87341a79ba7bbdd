// Window persistence: the saved list of open windows. Only the operation the shell calls is
// declared so far, as a hook with an honest default.
//
// Thread-safety: the hook may be called and set from any thread.
#pragma once

#include <string_view>

#include "lib/hook.h"

namespace persistence {

// What kind of folder a referenced folder is, as detected from its path. The order is fixed (the
// first is the default) and the JSON text of each value is its snake_case name. The four cloud
// values double as the "cloud kind" of a path; `folder` and `git_repo` never are one.
enum class ReferenceKind { folder, git_repo, i_cloud, google_drive, dropbox, one_drive };

// The JSON text of a kind: "folder", "git_repo", "i_cloud", "google_drive", "dropbox", "one_drive".
constexpr std::string_view reference_kind_text(ReferenceKind kind) {
    switch (kind) {
        case ReferenceKind::folder: return "folder";
        case ReferenceKind::git_repo: return "git_repo";
        case ReferenceKind::i_cloud: return "i_cloud";
        case ReferenceKind::google_drive: return "google_drive";
        case ReferenceKind::dropbox: return "dropbox";
        case ReferenceKind::one_drive: return "one_drive";
    }
    return "folder";
}

// Saves every open window (their workspace states and the account's window list); does nothing
// while an account switch runs; logs its own failures.
// Default: saves nothing and says so at debug level.
extern tolvane::Hook<void()> save_windows;

}  // namespace persistence
