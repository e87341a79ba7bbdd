// The seventh check of the integrity run, "phantom_update": a session reads as behind the folder
// whenever `main` holds commits its branch lacks. When everything that differs between `main` and
// the commit where the session and the folder last agreed is operating-system metadata
// (`tolvane_ignore::is_junk_path`), there is nothing to bring in: the check logs "Session '<name>'
// reads as behind Home with nothing to bring in (<n> junk path(s)); updating it quietly" at info
// and runs the ordinary Pull (`sessions::apply_pull`, no reviewed revision).
//   the Pull answered plain success    `healed` "caught the session up with Home"
//   anything else                      `noop`: not behind, a real file to bring in, any git
//                                      failure, a failed Pull or one with another outcome
// Never surfaced, never blocking; a failure leaves the session as it was. Only the UI command's
// run makes this check.
//
// Thread-safety: runs on the run's pool thread; takes no lock of its own (the Pull takes its own
// and runs its own repository-only integrity run, nested inside this one).
#pragma once

#include "sessions/integrity/report.h"

namespace sessions::integrity::phantom_update {

// Records one "phantom_update" entry.
void suppress(CheckContext& context);

}  // namespace sessions::integrity::phantom_update
