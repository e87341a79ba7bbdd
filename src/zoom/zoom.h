// Zoom: one zoom factor for every web view of the app, kept in the preferences (`app.zoom`), the
// minimum width of every workspace window that follows it, and the View menu's zoom items.
//
// The effective factor is the stored value limited to 0.5 to 2.0; a value that is not a finite
// number counts as 1.0. Every reader here applies that rule. The factor lives only in the
// preferences and is read afresh by each operation; there is no per-window zoom.
//
// Thread-safety: `handle_zoom`, `zoom_step` and the commands run on the main thread (the window
// calls they make are the platform's, safe from any thread); the page-load hook runs where page
// loads are delivered. The window map's lock is held only to copy the labels. The hooks may be set
// from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "lib/hook.h"

namespace tolvane {
class Commands;
}

namespace zoom {

// The zoom levels, lowest first.
inline constexpr std::array<double, 11> LEVELS = {0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0};
inline constexpr double MIN_FACTOR = 0.5;
inline constexpr double MAX_FACTOR = 2.0;
// A workspace window's minimum inner size: SHELL_MIN_WIDTH x factor by SHELL_MIN_HEIGHT.
inline constexpr double SHELL_MIN_WIDTH = 566.0;
inline constexpr double SHELL_MIN_HEIGHT = 500.0;

enum class ZoomAction { in, out, reset };

// The menu items zoom enables and disables, by their ids in the platform menu. A managed state:
// the menu installation registers it once (`tolvane::managed::manage`); without it (no menu) zoom
// leaves the menu alone.
struct ZoomMenu {
    std::string zoom_in;
    std::string zoom_out;
};

// The effective factor of a stored value: NaN and infinities count as 1.0, the rest is limited
// to MIN_FACTOR..MAX_FACTOR.
double effective_factor(double stored);

// The factor an action leads to from `current`: reset gives 1.0; in and out step from the level
// nearest to `current` (a tie goes to the lower level) to the next level up or down, staying at
// the ends.
double target_factor(ZoomAction action, double current);

// The effective factor of the preferences' `app.zoom`.
extern tolvane::Hook<double()> load_zoom;

// Sets the minimum inner size (SHELL_MIN_WIDTH x `factor`, SHELL_MIN_HEIGHT) of every workspace
// window in the app's window map that still exists; `factor` is used as given. A failure is
// logged as the warning "set_min_size failed for <label>: <error>" and the others go on. The
// settings and what's-new windows are not touched.
extern tolvane::Hook<void(double factor)> apply_shell_min_width;

// The page-load hook: sets window `label`'s page zoom to the effective factor unless that is 1.0
// (within the double's epsilon). A failure is logged as the warning
// "set_zoom failed for <label> on page load: <error>".
extern tolvane::Hook<void(const std::string& label)> apply_persisted;

// Performs one action everywhere, even when the factor does not change: every web view window's
// page zoom (failures logged as the warning "set_zoom failed for <label>: <error>"), the workspace
// windows' minimum width, the preference (`{"app":{"zoom":x}}`; a failure logged as the error
// "Failed to persist zoom: <error>", the windows keep the new zoom) and, when the ZoomMenu is
// registered, zoom in enabled below MAX_FACTOR and zoom out above MIN_FACTOR.
void handle_zoom(ZoomAction action);

// `action` exactly "in", "out" or "reset" runs `handle_zoom`; anything else changes nothing and is
// logged as the error `zoom_step: ignoring unknown action "<text>"` (the text in its quoted,
// escaped form).
void zoom_step(std::string_view action);

// Registers `zoom_level` (the effective factor) and `zoom_step` (argument `action`; null).
void register_commands(tolvane::Commands& commands);

}  // namespace zoom
