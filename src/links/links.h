// Deep links (`tolvane-app:`): their handling while the app runs and the links waiting for a
// window. Only the operations the shell calls are declared so far, as hooks with honest defaults.
//
// Thread-safety: the hooks may be called and set from any thread.
#pragma once

#include <string>

#include "lib/hook.h"

namespace links {

// Starts deep-link handling: listens for links that arrive while the app runs and handles the
// link the app was started with.
// Default: does nothing and says so at debug level (links that arrive are logged and dropped by
// the platform's open-URL delivery).
extern tolvane::Hook<void()> start;

// Drops the links waiting for window `label`.
// Default: does nothing and says so at debug level.
extern tolvane::Hook<void(const std::string& label)> forget_window;

}  // namespace links
