// The settings window: one window "settings" on "settings.html", titled "Settings", 720x600
// (minimum 560x460), centred, the theme preference's forced appearance, an opaque background
// (16,16,16 when the resolved mode is "dark", else 253,250,248), file drops on, the navigation
// guard. Never in the window map.
//
// Thread-safety: main thread.
#pragma once

namespace tolvane {
class Commands;
}

namespace settings_window {

// Focuses the open settings window, else builds it; focus and build failures are dropped silently.
void open_settings_window();

// open_settings
void register_commands(tolvane::Commands& commands);

}  // namespace settings_window
