// Workspace windows: building one from a saved window record (`create_app_window`), the empty
// window, the title, which workspace window has the focus, and the start-up restore hook (whose
// body, and the window commands, are the application's: app/restore_windows.cpp,
// app/window_commands.h).
//
// A workspace window is a platform window (label, "index.html", 1200x800, centred, minimum width
// 566 x the zoom factor and height 500, the appearance chosen by the theme preference, file drops
// left to the page, every navigation put to `navigation::guard_navigation`) plus its `WindowState`
// under the label in AppState's window map. The settings and what's-new windows are built
// elsewhere and never enter the map.
//
// Thread-safety: `create_app_window` and `open_empty_window` may run on any thread (start-up runs
// them on the main thread, the account switch on its own); the window map's lock is held only for
// a lookup or the insert, never across a window build. `focused_workspace_window` holds the map's
// lock while it asks the platform which window has the focus. `window_title` is a pure function.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "ground/result.h"
#include "lib/hook.h"

namespace project_records {
struct PersistedWindow;
}

namespace tolvane {

struct AppState;

// Restores the current account's saved windows: their folders probed (300 ms), those present
// built through `create_app_window` in restore order ("main" first), one empty window when none
// is built, the launch path and missing folders logged. Called by the setup hook and after an
// account switch; its body is in restore_windows.cpp, tests replace it.
extern Hook<void()> restore_windows;

// A workspace window's size and the minimum it keeps at zoom 1.0.
inline constexpr double WORKSPACE_WINDOW_WIDTH = 1200;
inline constexpr double WORKSPACE_WINDOW_HEIGHT = 800;
inline constexpr double WORKSPACE_MIN_WIDTH = 566;
inline constexpr double WORKSPACE_MIN_HEIGHT = 500;

// The minimum width of a workspace window at the stored zoom `factor`: 566 x the factor clamped
// to 0.5..2.0; 566 when the factor is not a finite number.
double workspace_min_width(double factor);

// Builds the window of `window` (its label, its folder's title, every setting above), makes its
// `WindowState` with `persistence::window_state_from_persisted` (the loaders read the folder's
// conversation files; none without a folder), stamps its generation, stores the workspace folder
// as working folder, inserts it in the map (replacing an entry under the same label) and, with a
// folder, records the workspace as opened in the workspace list. Saves nothing.
// Error: the platform's refusal tagged "[rs:create_app_window] <message>"; nothing is registered.
Status create_app_window(AppState& app, const project_records::PersistedWindow& window);

// Focuses the first registered window without a folder that the platform still has; otherwise
// builds an empty window "main" (or "window-<uuid>" when "main" exists). A build failure is only
// logged: "failed to build the empty workspace window: <error>".
void open_empty_window(AppState& app);

// "<name> — Tolvane Desktop": the folder's last named component (a trailing separator ignored),
// invalid UTF-8 replaced by U+FFFD; "Getting Started" without a folder or for "/".
std::string window_title(const std::optional<std::filesystem::path>& folder);

// The registered window that has the keyboard focus, in the platform's order: its label and
// whether it shows a folder. Nothing when no registered window has the focus.
std::optional<std::pair<std::string, bool>> focused_workspace_window(AppState& app);

// A new label "window-<uuid v4>".
std::string new_window_label();


}  // namespace tolvane
