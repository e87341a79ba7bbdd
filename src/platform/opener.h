// The platform opener: hands a folder, file or URL to the desktop's default application with
// `xdg-open`, started through the process module with the target as one argv element (no shell,
// so no character of the target is ever interpreted).
//
// Thread-safety: may be called from any thread. Waiting blocks until `xdg-open` ends, so callers
// that wait run on pool threads, never on the main thread.
#pragma once

#include <string>

#include "lib/result.h"

namespace platform {

// Starts `xdg-open <target>`. Not waiting: succeeds once the program has started; the child is
// left to the process module's reaper. Waiting: succeeds when `xdg-open` exits with status 0 and
// fails with "xdg-open failed: <exit status>" otherwise. A program that cannot be started fails
// with the process module's text. A target starting with "-" (which xdg-open would read as an
// option) fails with "the target starts with \"-\", which xdg-open would read as an option;
// nothing was opened" and no program is started. The target never appears in an error text (a sign-in URL
// carries state that does not belong in logs).
tolvane::Status open_path_or_url(const std::string& target, bool wait);

}  // namespace platform
