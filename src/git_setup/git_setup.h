// Git set-up: finding a git program, or downloading the managed one. Only the operation start-up
// calls is declared so far, as a hook with an honest default.
//
// Thread-safety: the hook may be called and set from any thread.
#pragma once

#include "lib/hook.h"

namespace git_setup {

// Checks for a usable git program and, when the machine has none, starts the download of the
// managed git in the background; returns at once.
// Default: does nothing and says so at debug level.
extern tolvane::Hook<void()> start;

}  // namespace git_setup
