// Window cycling: bringing a window to the front, and moving the focus to the next or previous
// workspace window (labels of the window map in byte order, wrapping at both ends).
//
// Thread-safety: main thread (the platform's records accept any thread); the window map's lock is
// held only while the labels are copied.
#pragma once

#include <string>

#include "ground/result.h"

namespace tolvane {
struct AppState;
class Commands;
}  // namespace tolvane

namespace window_cycle {

// Unminimises the window (a failure logged as a warning "window: could not restore <label>:
// <error>", then going on) and gives it the focus; the focus request's failure is the result.
tolvane::Status bring_to_front(const std::string& label);

// Focuses the workspace window after (`forward`) or before `calling` in byte order of the labels.
// Does nothing with fewer than two windows, an unregistered caller or a target the platform no
// longer has. Error: `bring_to_front`'s.
tolvane::Status focus_adjacent_workspace_window(tolvane::AppState& app, const std::string& calling, bool forward);

// focus_adjacent_workspace_window
void register_commands(tolvane::Commands& commands);

}  // namespace window_cycle
