// The fifth check of the integrity run, "baseline_pending": a session made while its workspace
// folder could not be read carries the pending flag, since no fresh snapshot of the folder was
// taken onto `main`. The check tries that snapshot again ("Sync folder state", unlimited, the whole
// walk, never cancelled) under the private repository's main-branch lock:
//   flag not set           `noop`, no lock, no snapshot
//   the snapshot worked    `healed` "The workspace folder is readable again — this session can
//                          save." and the report's `baseline_cleared` (the UI command then clears
//                          the session's flag)
//   it failed              `surfaced` "Tolvane still can't read your workspace folder, so this
//                          session can't save into it yet. Nothing is lost — you'll be able to save
//                          once the folder is back." and a warning with the snapshot's error
// Only the UI command's run makes this check; a Save or a Pull would pass no flag. Never blocking.
//
// Thread-safety: runs on the run's pool thread and blocks there for the whole snapshot, holding
// `tolvane_git::main_txn_lock` of the private repository from before it starts until it ends.
#pragma once

#include "sessions/integrity/report.h"

namespace sessions::integrity::baseline {

// Records one "baseline_pending" entry; may set `context.report.baseline_cleared`.
void snapshot_home(CheckContext& context);

}  // namespace sessions::integrity::baseline
