// Zoom: the saved zoom factor and its application to windows and pages. Only the operations the
// shell calls are declared so far, as hooks with honest defaults.
//
// Thread-safety: the hooks run on the main thread; they may be set from any thread.
#pragma once

#include <string>

#include "lib/hook.h"

namespace zoom {

// The zoom factor of the preferences, limited to 0.5 to 2.0.
// Default: 1.0 (nothing is saved yet), and a debug line says so.
extern tolvane::Hook<double()> load_zoom;

// Sets every workspace window's minimum size for `factor`.
// Default: does nothing and says so at debug level.
extern tolvane::Hook<void(double factor)> apply_shell_min_width;

// Applies the saved zoom factor to the page of window `label` unless it is 1.0.
// Default: leaves the zoom at 1.0 and says so at debug level.
extern tolvane::Hook<void(const std::string& label)> apply_persisted;

}  // namespace zoom
