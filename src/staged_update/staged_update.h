// Staged app updates: the build left by an earlier launch, and the install at quit. Only the
// operations the shell calls are declared so far, as hooks with honest defaults.
//
// Thread-safety: the hooks may be called and set from any thread.
#pragma once

#include "lib/hook.h"

namespace staged_update {

// Removes a staged build left by an earlier launch and clears the staging folder; logs its own
// failures.
// Default: does nothing and says so at debug level.
extern tolvane::Hook<void()> clear_leftovers;

// Installs the staged build, if one is ready, under the install lock; logs the outcome.
// Default: does nothing and says so at debug level.
extern tolvane::Hook<void()> apply_on_exit;

}  // namespace staged_update
