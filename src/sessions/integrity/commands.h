// The UI command of the integrity run.
//
// verify_session_integrity {sessionId}: asynchronous. Copies the calling window's session (its
// folder, branch, worktree, name, fork point and pending flag) under the window map's lock and
// releases it; forms the private repository with `private_folders::gitdir` of the folder (its text
// answers the call unchanged); runs all eight checks; when the report re-anchored the fork point or
// cleared the pending baseline, writes that back into the session (found again by id, under the
// lock) and saves the window list (whether or not the session was still there); answers the
// report's JSON. Errors before the run, with no git command run: "Window not found", "No working
// directory", "Session not found" (also for a session of another window).
//
// Thread-safety: the handler runs on a pool task; the window map is never held across the run or
// the save.
#pragma once

namespace tolvane {
class Commands;
}

namespace sessions::integrity {

void register_commands(tolvane::Commands& commands);

}  // namespace sessions::integrity
