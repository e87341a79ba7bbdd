// The platform opener: hands a folder, file or URL to the desktop's default application with
// `xdg-open`, started through the process module with the target as one argv element (no shell,
// so no character of the target is ever interpreted).
//
// Thread-safety: may be called from any thread. Waiting blocks for at most the hand-over limit,
// so callers that wait run on pool threads, never on the main thread.
#pragma once

#include <chrono>
#include <string>

#include "ground/result.h"

namespace platform {

// How long a waiting open waits for `xdg-open` to hand the target over. Where the desktop has a
// handler, xdg-open starts it and ends within a moment; in a minimal session it runs the browser
// in the foreground and ends only when the browser does, so still running at the limit means the
// target is being shown.
inline constexpr std::chrono::milliseconds OPENER_HANDOVER_LIMIT{3000};

// Starts `xdg-open <target>`. Not waiting: succeeds once the program has started; the child is
// left to the process module's reaper. Waiting: waits up to `handover` for `xdg-open` to end; an
// exit with status 0, or no end by then (the child is then left to the reaper, never killed),
// succeeds; another exit fails with "xdg-open failed: <exit status>". A program that cannot be
// started fails with the process module's text. A target starting with "-" (which xdg-open would
// read as an option) fails with "the target starts with \"-\", which xdg-open would read as an
// option; nothing was opened" and no program is started. The target never appears in an error
// text (a sign-in URL carries state that does not belong in logs).
tolvane::Status open_path_or_url(const std::string& target, bool wait,
                                 std::chrono::milliseconds handover = OPENER_HANDOVER_LIMIT);

}  // namespace platform
