// The windows component's functions that live in the shell's library: restoring the windows at
// start. Only the operation the setup hook calls is declared so far, as a hook with a default.
//
// Thread-safety: the hook runs on the main thread; it may be set from any thread.
#pragma once

#include "lib/hook.h"

namespace tolvane {

// Restores the current account's saved windows, else opens a window on the most recent
// workspace, else one empty window labelled "main"; logs what it could not restore.
// Default: with nothing saved and no workspace known yet, the last branch: one empty window
// "main" on index.html (nothing happens when it already exists).
extern Hook<void()> restore_windows;

}  // namespace tolvane
