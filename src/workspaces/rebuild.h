// What a workspace's private folder still holds when its record is lost: the sessions whose
// worktrees the private repository has made there, so that a record that does not parse (cut
// short by a full disk, a crash, a sync tool) is rebuilt with them rather than without, and the
// sessions and their unsaved work stay in the app.
//
// Thread-safety: reads files and the private repository only; any thread. The caller holds
// `workspaces::LOCK` when it rebuilds a record it is about to write.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "project_records/saved_session.h"

namespace workspaces {

// The sessions of the private folder `workspace` (`<key>`), in the order of their ids: every
// folder `sessions/session-…` (not a link) whose `.git` file names a worktree registered in the
// private repository (`git/worktrees/<name>`, its HEAD on a branch "session/…"). Each has its id,
// its branch, its worktree path and a name: the one the session's last Save recorded (the "Merge
// session: <name>" commit on `main` whose second parent is on the session's branch), else the one
// its branch was made from (`session_name_from_branch`). No fork point (readers fall back to a
// base of their own) and no conversations (a restored session gets a new chat). Anything that
// cannot be read is passed over; nothing is written.
std::vector<project_records::PersistedSession> sessions_on_disk(const std::filesystem::path& workspace);

// The name a session branch "session/<slug>-<six hex digits>" was made from, as well as its slug
// tells it: the hyphens become spaces and the first letter is a capital ("session/fix-login-3fa9c1"
// gives "Fix login"); "Session" when the slug is empty.
std::string session_name_from_branch(std::string_view branch);

}  // namespace workspaces
