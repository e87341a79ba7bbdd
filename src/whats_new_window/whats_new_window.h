// The what's-new window: one window "whats-new" on "whats-new.html", titled "What's New", 760x560
// (minimum 560x420), otherwise set up as the settings window (settings_window.h). Never in the
// window map.
//
// Thread-safety: main thread.
#pragma once

namespace tolvane {
class Commands;
}

namespace whats_new_window {

// Focuses the open what's-new window, else builds it; focus and build failures are dropped silently.
void open_whats_new_window();

// open_whats_new
void register_commands(tolvane::Commands& commands);

}  // namespace whats_new_window
