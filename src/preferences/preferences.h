// Preferences: the user's settings of the current account (`preferences.json` in its folder).
// Only the operation the account switch calls is declared so far, as a hook with an honest
// default.
//
// Thread-safety: the hook may be called and set from any thread.
#pragma once

#include "lib/hook.h"

namespace preferences {

// Loads the preferences of the account that is now current (defaults when it has none) and
// announces them as every change of preferences is announced. Reports no failure to its caller.
// Default: loads nothing and says so at debug level.
extern tolvane::Hook<void()> on_account_changed;

}  // namespace preferences
