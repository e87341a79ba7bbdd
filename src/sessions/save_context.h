// Two reports the session operations make about themselves: the record a Save hands to Save
// recording, and the warning and analytics event of a new session whose fork point could not be
// read.
//
// Thread-safety: pure apart from the log line and the analytics submission; any thread. Callers
// of `activity_capture_save_context` hold the window map's lock (it reads the session in place).
#pragma once

#include <string_view>

#include "activity_capture/save_context.h"

namespace auth {
struct TokenFacts;
}
namespace tolvane {
struct Session;
}

namespace sessions {

// The SaveContext of a Save of `session`: its id and name, the distinct agent labels of its open
// tabs in tab order, every conversation once (open tabs first, in tab order, then the others in
// record order; open ids without a record skipped), the user's id and display name from `facts`
// (empty when absent), `app_version`, and `since` unreadable until the Save sets it.
activity_capture::SaveContext activity_capture_save_context(const tolvane::Session& session,
                                                            const auth::TokenFacts& facts,
                                                            std::string_view app_version);

// Logs at warning level "Couldn't record session '<branch>'s fork point at birth: <reason>" and
// submits "session_birth_anchor_failed" with `errno_class` (the class of `reason`).
void report_birth_anchor_failure(std::string_view branch, std::string_view reason);

}  // namespace sessions
