// The close button of a window's title bar, pressed as a window manager presses it: the
// WM_DELETE_WINDOW message of the ICCCM sent to the window (the test display runs no window
// manager, and `xdotool windowclose` destroys a window instead of asking it to close).
//
// Thread-safety: any thread.
#pragma once

#include <string>

namespace shown_windows_test {

// Fails with the reason (the display cannot be opened).
bool press_close_button(const std::string& display, unsigned long window, std::string* why);

}  // namespace shown_windows_test
