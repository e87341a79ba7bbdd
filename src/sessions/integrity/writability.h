// The writability check of the integrity run ("home_writability", the last of the eight): an
// advisory, never blocking, that some of a session's drafts lie in folders of the workspace folder
// that are read-only on this computer, so a Save could not publish them back. It relies on the
// read-only map the file-tree and folder views keep (`scan::cached_read_only_map`) and never scans.
//
// Thread-safety: runs on the integrity run's pool task; its git commands block on the child, and
// the map lookup takes only the scan cache's lock, briefly.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "sessions/integrity/report.h"
#include "tolvane_git/runner.h"

namespace sessions::integrity::writability {

// The paths a Save of the session would write into the folder, from three git commands run in
// `worktree`, each output split into lines, each line trimmed, empty lines dropped:
//   A  diff --name-only <base> --              (tracked files that differ from the base)
//   B  diff --name-only refs/heads/main --     (tracked files that differ from the folder now)
//   C  ls-files --others --exclude-standard    (new files no ignore rule hides)
// The lines of A that also occur in B, in A's order, then the lines of C. A failed command is
// logged at debug "read-only advisory couldn't list drafts: <error>" and counts as an empty list.
std::vector<std::string> draft_paths(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree,
                                     const std::string& base);

// The check: records exactly one "home_writability" entry into `context.report`. `noop` without a
// detail when no map is cached for `target.home` or it lists no read-only folder, when the
// session's base (`home_changes::resolve_pull_baseline`) cannot be found, or when no draft lies in
// a read-only root; otherwise `surfaced`, not blocking, with `advisory_message` of the drafts that
// lie in read-only roots and those roots.
void advise(sessions::integrity::CheckContext& context);

}  // namespace sessions::integrity::writability
