// Links between the platform layer's own files; nothing outside src/platform includes this.
#pragma once

#include <string>

namespace platform::detail {

// windows.cpp: forgets every window record (a new loop starts with none).
void clear_windows();
// loop.cpp: an exit request without a code, raised after the last window was destroyed.
void last_window_closed();
// calls.cpp: cancels the dialogs still open when a loop ends (registrations stay).
void reset_calls();

}  // namespace platform::detail
