// Putting a folder into a window: bring forward the window that already shows it, or build a new
// workspace window for it. The window creation command, a pick of a listed workspace in the menu
// bar and the deep links call these.
//
// A window shows a folder when its `WindowState::workspace_folder` is that folder's text exactly:
// nothing is normalised here, so callers pass the canonical spelling (`workspaces::opened_as`).
//
// Thread-safety: `open_project` and `open_project_window` run on the main thread (building a
// window is a main-thread operation); `focus_window_on` and `focus_open_workspace` may run on any
// thread (the platform's window records accept any thread, and raising a window posts to the loop). The window map's lock is held only to find a window and copy its label, never while a
// window is built, focused or the window list saved.
#pragma once

#include <optional>
#include <string>

#include "ground/result.h"
#include "quickstart/quickstart.h"
#include "workspace_list/classify.h"

namespace tolvane {
struct AppState;
}

namespace workspace_open {

// The label of the first window in the window map (label order), other than `skip`, whose
// workspace folder is exactly `folder`, after bringing it to the front with
// `window_cycle::bring_to_front`; a failure there is logged as the warning "workspace: could not
// focus the window on the folder: <error>" and the window still counts as found. None when no
// window shows the folder or the platform no longer has that window.
std::optional<std::string> focus_window_on(tolvane::AppState& app, const std::string& folder,
                                           const std::optional<std::string>& skip = std::nullopt);

// When a window already shows `folder`, only brings it to the front. Otherwise builds a window on
// it with `tolvane::create_app_window` from `persistence::persisted_window_for`, labelled "main"
// when the platform has no window "main", else "window-<uuid>", then saves the window list
// (`persistence::save_windows`). Fails with the error of `create_app_window` unchanged (already
// tagged "[rs:create_app_window] ..."); the window list is then not saved.
tolvane::Status open_project_window(tolvane::AppState& app, const std::string& folder);

// What the UI shows when a folder cannot be opened: the user-message marker
// ("tolvane:user-message:") and the verdict's text with the folder's name (`dialog::workspace_name`)
// in typographic quotes. None for `Available`.
std::optional<std::string> unopenable_message(workspace_list::RecentTarget verdict, const std::string& folder);

// Whether text from the UI can name a folder at all: an absolute path without a NUL byte (a
// relative one would be read against the process's working folder, and the system would read a
// path only up to a NUL).
bool usable_folder_text(const std::string& folder);

// The UI's request to open `folder`: text that is not `usable_folder_text` counts as missing; a
// folder that `classify_recent_target` does not find
// available fails with `unopenable_message` and nothing else happens; otherwise its canonical
// spelling (`workspaces::opened_as`) goes to `open_project_window`, whose error passes unchanged.
// After a success, `quickstart` (when given) is reported with `quickstart::report_open`.
// Main thread only.
tolvane::Status open_project(const std::string& folder, const std::optional<quickstart::QuickstartOpen>& quickstart,
                             tolvane::AppState& app);

// Whether a window other than `caller` shows `folder` (canonicalised first; false for text that is
// not `usable_folder_text`); that window is brought to the front. Any thread.
bool focus_open_workspace(tolvane::AppState& app, const std::string& folder, const std::string& caller);

}  // namespace workspace_open
