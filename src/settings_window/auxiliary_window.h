// The single-instance windows beside the workspace windows (settings, what's new): what they share
// and the one builder both use. Internal to the settings and what's-new window components.
//
// Thread-safety: main thread.
#pragma once

#include <string>

#include "platform/windows.h"

namespace settings_window {

// What one auxiliary window has of its own.
struct AuxiliaryWindow {
    std::string label;
    std::string page;
    std::string title;
    double width = 0, height = 0;
    double min_width = 0, min_height = 0;
};

// The background for a resolved mode: (16,16,16,255) for "dark", (253,250,248,255) for any other.
platform::Rgba auxiliary_background(const std::string& resolved_mode);

// The platform settings of `window`: centred, the theme preference's forced appearance, the
// transparent title bar (hidden title, window buttons at 18, 30.25), the background of the
// resolved mode, file drops on, the navigation guard.
platform::WindowConfig auxiliary_window_config(const AuxiliaryWindow& window);

// Focuses the window when the platform has it (a failure ignored), else builds it (a failure
// dropped silently). Never registers it in the window map.
void open_auxiliary_window(const AuxiliaryWindow& window);

}  // namespace settings_window
