// The menu bar. Only the operation start-up calls is declared so far, as a hook with an honest
// default.
//
// Thread-safety: the hook runs on the main thread; it may be set from any thread.
#pragma once

#include <vector>

#include "lib/hook.h"
#include "lib/result.h"
#include "workspace_list/workspace_list.h"

namespace menu {

// Builds the menu bar with the Open Recent workspaces and the Go menu's places, installs it and
// registers the menu event handler; fails with the platform's error when the menu cannot be set.
// Default: installs no menu bar and says so at debug level.
extern tolvane::Hook<tolvane::Status(const std::vector<workspace_list::RecentProject>& recent,
                                     const std::vector<workspace_list::RecentProject>& places)>
    install;

}  // namespace menu
