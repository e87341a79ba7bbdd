// Usage reporting: the background reporter of sent messages. Only the operation start-up calls is
// declared so far, as a hook with an honest default.
//
// Thread-safety: the hook may be called and set from any thread.
#pragma once

#include "lib/hook.h"

namespace message_meter {

// Starts the usage reporter as a background task and returns at once.
// Default: does nothing and says so at debug level.
extern tolvane::Hook<void()> start;

}  // namespace message_meter
