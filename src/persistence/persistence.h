// Window persistence: the saved list of open windows. Only the operation the shell calls is
// declared so far, as a hook with an honest default.
//
// Thread-safety: the hook may be called and set from any thread.
#pragma once

#include "lib/hook.h"

namespace persistence {

// Saves every open window (their workspace states and the account's window list); does nothing
// while an account switch runs; logs its own failures.
// Default: saves nothing and says so at debug level.
extern tolvane::Hook<void()> save_windows;

}  // namespace persistence
