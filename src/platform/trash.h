// The user's Trash: moves a file or a whole folder there so it can be restored later, as the
// desktop's file manager does (the freedesktop Trash, written by GIO itself; no daemon needed).
//
// Thread-safety: may be called from any thread; it keeps no state. GIO reads XDG_DATA_HOME once per
// process, at its first use.
#pragma once

#include <string>

#include "lib/result.h"

namespace platform {

// Moves the item at `path` (not following a link at its last component) to the Trash of its
// file system: the home Trash in $XDG_DATA_HOME/Trash for the home's file system, else the
// volume's own. Nothing is ever deleted outright: where no Trash can be used the call fails with
// GIO's text and the item stays.
tolvane::Status move_to_trash(const std::string& path);

}  // namespace platform
