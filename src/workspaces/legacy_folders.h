// Adoption of the earlier build's per-project folders: for every workspace record, each project
// key's private repository (`git`/<key>), its session worktrees (`worktrees`/<key>/*, copied to the
// private `sessions` and relinked to the copied repository) and its conversation files
// (`projects`/<key>/conversations/<id>/{transcript,attachments,memory.json}). Copies never
// overwrite; a repository copy that was cut off is found by its marker `git.copying` beside the
// private `git`, removed and made again. The earlier folder is outside input: no settings file of
// the copied repository, of its submodules or of a repository nested in a copied session names a
// command once adopted ("workspaces: <path> names a repository outside the copied one; it is not
// kept" for a nested `.git` file or link that leads elsewhere), no link in the place of
// `worktrees`/<key>, `projects`/<key> or its `conversations` is followed ("workspaces: <path> is a
// link; it is not copied"), and a `memory.json` larger than its reader takes is not copied.
//
// Thread-safety: runs on the caller's thread while no window of the account is open; the
// workspace lock is taken only inside `all_files_in` and `update_in`, never across a copy.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ground/result.h"

namespace workspaces::first_run::folders {

// True when everything found was adopted (also when the legacy folder has none of the three
// folders). Never fails: problems are logged and make the answer false, so the next start runs it
// again. `known_spellings`: (spelling, workspace path) pairs.
bool adopt_project_dirs(const std::filesystem::path& legacy, const std::filesystem::path& root,
                        const std::vector<std::pair<std::string, std::string>>& known_spellings);

// Writes the marker: the names of the entries of `legacy_worktrees` in listing order, joined by
// line feeds (empty when that folder is missing).
tolvane::Status start_copy(const std::filesystem::path& legacy_worktrees, const std::filesystem::path& marker);

// What a cut-off copy may have left: `sessions`/<line> for every marker line that is one plain name
// (others are skipped with a warning), then `git`; only those that exist.
std::vector<std::filesystem::path> discard_unfinished_copy(std::string_view marker,
                                                           const std::filesystem::path& sessions,
                                                           const std::filesystem::path& git);

// Removes each path whole; each failure is logged and makes the answer false.
bool remove_all(const std::vector<std::filesystem::path>& paths);

// The copy under `sessions` of a worktree path that lies under one of `moved_roots`, when that copy
// is a folder.
std::optional<std::filesystem::path> copied_session_path(const std::filesystem::path& worktree,
                                                         const std::vector<std::filesystem::path>& moved_roots,
                                                         const std::filesystem::path& sessions);

}  // namespace workspaces::first_run::folders
