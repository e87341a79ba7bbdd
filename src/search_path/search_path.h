// Agent runtime and tool installer: the login shell's search path that every child program gets.
// Only the operation start-up calls is declared so far, as a hook with an honest default.
//
// Thread-safety: the hook may be called and set from any thread.
#pragma once

#include "lib/hook.h"

namespace search_path {

// Starts reading the login shell's search path on a background thread and returns at once.
// Default: does nothing and says so at debug level.
extern tolvane::Hook<void()> prepare;

}  // namespace search_path
