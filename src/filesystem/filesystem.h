// The file system commands' shared state: the cached write-access scan of each window's folder.
//
// Thread-safety: the hook may be called and set from any thread.
#pragma once

#include <string>

#include "lib/hook.h"

namespace tolvane {
class Commands;
}

namespace filesystem {

// Marks the cached write-access scan of window `label`'s folder stale, so the next read repeats it.
// Default: copies the window's folder under the window map's lock, releases it, then
// `home_writability::scan::mark_stale` on it; a window that is gone or has no folder changes nothing.
extern tolvane::Hook<void(const std::string& label)> mark_home_writability_stale;

// Every file system command, each area from the file that holds it.
void register_commands(tolvane::Commands& commands);

}  // namespace filesystem
