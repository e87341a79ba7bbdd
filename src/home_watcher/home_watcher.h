// Folder watchers: one recursive watcher per window. Only the operation the shell calls is
// declared so far, as a hook with an honest default.
//
// Thread-safety: the hook may be called and set from any thread.
#pragma once

#include <string>

#include "lib/hook.h"

namespace home_watcher {

// Drops every watcher the window `label` owns (the teardown runs as a blocking task).
// Default: does nothing and says so at debug level.
extern tolvane::Hook<void(const std::string& label)> release_window_watchers;

}  // namespace home_watcher
