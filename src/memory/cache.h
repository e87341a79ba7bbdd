// Memory: the cached memory facts handed to each chat. Only the operation start-up calls is
// declared so far, as a hook with an honest default.
//
// Thread-safety: the hook may be called and set from any thread.
#pragma once

#include "lib/hook.h"

namespace memory::cache {

// Starts a background refresh of the current account's cached memory facts; returns at once.
// Default: does nothing and says so at debug level.
extern tolvane::Hook<void()> sync;

}  // namespace memory::cache
