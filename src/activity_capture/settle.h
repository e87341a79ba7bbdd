// Settling a folder's activity: after a burst of changes in a watched folder, the activity files
// the agents wrote there are brought to rest. Only the entry point the folder watcher calls is
// declared so far, as a hook with an honest default.
//
// Thread-safety: the hook may be called and set from any thread (the watcher's delivery thread
// calls it).
#pragma once

#include <string>

#include "lib/hook.h"

namespace activity_capture::settle {

// Starts settling `folder` in the background and returns at once.
// Default: starts nothing and says so at debug level; it never reports a settle that did not
// happen.
extern tolvane::Hook<void(const std::string& folder)> spawn;

}  // namespace activity_capture::settle
