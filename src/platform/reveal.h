// Showing an item selected in the desktop's file manager.
//
// Thread-safety: may be called from any thread; the D-Bus call blocks for at most one second, so
// the caller's thread waits that long when a session bus is there but no file manager answers.
#pragma once

#include <string>

#include "ground/result.h"

namespace platform {

// Asks the file manager over the session bus (org.freedesktop.FileManager1.ShowItems with the
// item's file URI) to show `path` selected, waiting at most one second for its answer; when no bus
// or no file manager answers in time, opens the parent folder with `xdg-open` (one argv element,
// not waited for). `path` is an absolute path of an existing item. Errors: only a failure to start
// `xdg-open`, with the opener's text.
tolvane::Status reveal(const std::string& path);

}  // namespace platform
