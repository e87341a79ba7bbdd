// Conflict resolution: the user's resolved texts of a Pull's or a Save's text conflicts, brought
// into the session. The same revision of `main` is merged into the session worktree again, the
// conflicts that cannot be merged as text are settled with the session's version, and the user's
// texts are written into the files git still lists as conflicted, staged and committed with
// "Updated from Published Workspace". A failed attempt is undone (`abort_merge_verified`).
//
// Also the settling both the Pull and the resolution run inside a merge in progress: conflicts that
// cannot be merged as text (a binary side, a symbolic link on a side, or a file deleted on one side
// and changed on the other) take the session's version.
//
// Thread-safety: `apply_conflict_resolution` blocks on git and on the session worktree's lock, which
// it takes itself after looking the session up (the window map's lock only for that lookup); call it
// on a pool thread. `settle_unmergeable_conflicts` blocks on git; its caller holds the worktree's
// lock. The other functions are pure.
#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/hook.h"
#include "lib/result.h"
#include "sessions/conflicts.h"
#include "tolvane_git/runner.h"

namespace tolvane {
struct AppState;
}

namespace sessions {

// One resolved file from the UI: its path as the conflict list gave it and its whole new content
// (written as these bytes, replacing the file).
struct ConflictResolution {
    std::string path{};
    std::string resolved{};
    bool operator==(const ConflictResolution&) const = default;
};

// Settles, in the worktree of a merge in progress, every unmerged path (`unmerged_paths`, in order)
// that is one-sided (a base entry and not both sides), has a link on a side (`link_sided_paths`) or
// is binary (its sides by `read_side_verdicts` on the worktree's repository; the work-tree file by
// `path_holds_binary_conflict` when that cannot tell or the repository cannot be opened): "checkout --ours|--theirs -- :(literal)<path>" then
// "add"; when the checkout fails and "ls-files -u" shows no entry of the session's stage, the
// session deleted the file: "rm -f". Logs "Auto-resolved an unmergeable conflict in <path> by
// keeping the session's version" (info) or "Couldn't auto-resolve the unmergeable conflict in
// <path>: <error>" (warning; the path stays unmerged). Answers the settled paths in order.
std::vector<std::string> settle_unmergeable_conflicts(const tolvane_git::ProjectGit& git,
                                                      const std::filesystem::path& worktree, SessionSide side);

// Reads the argument `resolutions`: an array whose items are objects with the strings "path" and
// "resolved" (other keys ignored) or two-element arrays [path, resolved]. Errors (the whole text,
// which the command's argument decoding puts after "invalid args `resolutions` ..."):
//   "invalid type: <kind>, expected a sequence"
//   "invalid type: <kind>, expected struct ConflictResolution"
//   "invalid length <n>, expected struct ConflictResolution with 2 elements"
//   "missing field `path`" / "missing field `resolved`"
//   "invalid type: <kind>, expected a string"
tolvane::Result<std::vector<ConflictResolution>> decode_conflict_resolutions(const nlohmann::json& value);

// A resolution's path may be written: not absolute and no ".." component ("./a" and "a/./b" pass).
bool is_valid_resolution_path(std::string_view path);

// The paths of the resolutions that name no conflicted path, in the resolutions' order.
std::vector<std::string> unmatched_resolutions(const std::vector<ConflictResolution>& resolutions,
                                               const std::set<std::string, std::less<>>& conflicted);

// ":(literal)<path>" for every resolution whose path is conflicted, in the resolutions' order.
std::vector<std::string> literal_pathspecs(const std::vector<ConflictResolution>& resolutions,
                                           const std::set<std::string, std::less<>>& conflicted);

// The body of the command `apply_conflict_resolution` for the window `label`'s session
// `session_id`: merges `target` (a full object id `main` contains; "refs/heads/main" when absent)
// into the session and completes the merge with the resolutions. Errors, each whole unless it
// ends in ": " (then the cause follows):
//   "Window not found", "No working directory", "Session not found", `workspaces::gitdir`'s text
//   `commit_uncommitted_edits`' texts, unchanged
//   "Failed to read the HEAD of '<name>' before resolving"
//   "Couldn't apply the resolution in '<name>': it was made against a revision the workspace does
//    not hold"
//   `refuse_pull_over_ignored_files`' texts (the merge would replace files the session ignores;
//    nothing is changed), unchanged
//   "Failed to merge Home into the session while resolving: "
//   "Failed to list unmerged files: "
//   "Invalid file path in resolution: <path>"
//   "Duplicate resolution for conflicted file: <path>"
//   "Refusing to write a resolution through a symlink: <path>"
//   "Missing resolution for conflicted file(s): <paths joined by ", ">"
//   "Failed to write resolved file <path>: "
//   "Failed to stage resolved files: "
//   "Failed to complete the resolved merge: "
// A failure after the merge started is undone; when the undo cannot be verified the text gains
// " — and the attempt couldn't be undone. Your work is safe: close and reopen the session, then
// try again.".
// A test's hook into `apply_conflict_resolution`, called with "listed" once the conflicted paths are
// read and with "checked" after the paths were checked, before the first write. Default: nothing.
extern tolvane::Hook<void(std::string_view step, const std::filesystem::path& worktree)> on_resolution_step;

tolvane::Status apply_conflict_resolution(tolvane::AppState& app, const std::string& label,
                                          const std::string& session_id, const std::optional<std::string>& target,
                                          const std::vector<ConflictResolution>& resolutions);

}  // namespace sessions
