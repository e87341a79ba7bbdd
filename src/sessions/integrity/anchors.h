// The fourth check of the integrity run, "anchor_integrity": the session's recorded fork point
// (the `main` commit it started from) must lie on the session's branch. When it does not, the
// check finds where the branch left `main` (`merge-base <branch> refs/heads/main`), hands that
// commit back as the report's `fork_point` (the UI command stores it in the session) and records
// `healed` "re-anchored the fork point", with a warning naming the old and the new commit.
//   no fork point, the tip itself, or an ancestor of the tip   `noop`
//   the branch tip cannot be read      `surfaced` "Tolvane can't read where '<name>' is in its history"
//   no place where the branch left `main`   `surfaced` "Tolvane can't work out where '<name>' branched from"
//   the ancestry test's git timed out, could not start or was killed (no answer, so no re-anchoring)
//       `surfaced` "Tolvane couldn't check where '<name>' branched from: <git's error>", and a warning
// A Save or a Pull passes no fork point, so it never re-anchors. Never blocking.
//
// Thread-safety: runs on the run's pool thread; takes no lock (it only reads the repository).
#pragma once

#include "sessions/integrity/report.h"

namespace sessions::integrity::anchors {

// Records one "anchor_integrity" entry; may set `context.report.fork_point`.
void heal(CheckContext& context);

}  // namespace sessions::integrity::anchors
