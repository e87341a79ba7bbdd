// Conflict resolution: the user's resolved texts of a Pull's or a Save's text conflicts, brought
// into the session. The same revision of `main` is merged into the session again the way the Pull
// merges (`merge_write.h`): git's tree-level merge computed in the repository, the conflicts that
// cannot be merged as text (a binary side, a symbolic link on a side, or a file deleted on one side
// and changed on the other) settled with the session's version, the user's texts stored as the
// blobs of the paths still conflicted, the tree committed with "Updated from Published Workspace"
// (parents: the session's head and the revision) and written into the worktree file by file, each
// file whole, before the index and HEAD move. No git child writes the worktree, so no time limit
// can leave a file cut short there; a write that fails is put back, and one a killed run left is
// put back before anything commits the session.
//
// Thread-safety: `apply_conflict_resolution` blocks on git and on the session worktree's lock, which
// it takes itself after looking the session up (the window map's lock only for that lookup); call it
// on a pool thread. The other functions are pure.
#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"
#include "lib/hook.h"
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
// into the session and completes the merge with the resolutions. A revision the session already
// holds changes nothing; a clean merge uses no resolution (both log "Resolution for '<name>' found
// no conflict left: Home merged cleanly"). Errors, each whole unless it ends in ": " (then the
// cause follows):
//   "Window not found", "No working directory", "Session not found", `private_folders::gitdir`'s text
//   the Pull's refusal of a session whose HEAD check blocks (`integrity::refusal_for_pull`: the
//    agent's own git put the worktree on another branch with changes, or on a history of its own;
//    nothing is committed or written), unchanged
//   `commit_uncommitted_edits`' texts, unchanged
//   "Failed to read the HEAD of '<name>' before resolving"
//   "Couldn't apply the resolution in '<name>': it was made against a revision the workspace does
//    not hold"
//   `refuse_pull_over_ignored_files`' texts (the merge would replace files the session ignores;
//    nothing is changed), unchanged
//   "Failed to merge Home into the session while resolving: " (git's merge; the Update's answer to
//    a conflict no file shows, `unshown_conflict`'s "the merge has a conflict Tolvane can't show you
//    …" or, for a file renamed on one side and deleted on the other, its "the session renamed <old>
//    to <new>, and you deleted it in your folder; git can't bring the two together. Nothing was
//    changed — …"; or the write: a failed write's "Failed to write <path> on Update: <system text>"
//    follows, or
//    "the update would replace files in the session that Tolvane has no copy of: <paths>. Nothing
//    was changed — move them aside, or add them to the session, and try again.", or
//    "<paths> changed in the session while the update was writing, so Tolvane put the update back
//    and kept that change|those changes. Apply the resolution again to bring in the folder's
//    changes.", or, when a program holds every one of those paths open for writing, "a program has
//    <paths> open for writing in the session, so Tolvane left it as it is (them as they are) and put
//    the update back. Close it (them) there and apply the resolution again to bring in the folder's
//    changes.")
//   "Invalid file path in resolution: <path>"
//   "Duplicate resolution for conflicted file: <path>"
//   "Refusing to write a resolution through a symlink: <path>" (also when a link took a folder's
//    place on the way to a resolved file after the check; the write never follows it)
//   "Missing resolution for conflicted file(s): <paths joined by ", ">"
//   "Failed to write resolved file <path>: " (the text could not be stored)
//   "Failed to complete the resolved merge: "
// Every refusal and failure leaves the session as it was (nothing is written before every check
// passed, and a write that fails is put back); when the write could not be put back the text gains
// " — and the attempt couldn't be undone. Your work is safe: close and reopen the session, then
// try again.".
// A test's hook into `apply_conflict_resolution`, called with "listed" once the conflicted paths are
// known and with "checked" after the paths were checked, before anything is written. Default:
// nothing.
extern tolvane::Hook<void(std::string_view step, const std::filesystem::path& worktree)> on_resolution_step;

tolvane::Status apply_conflict_resolution(tolvane::AppState& app, const std::string& label,
                                          const std::string& session_id, const std::optional<std::string>& target,
                                          const std::vector<ConflictResolution>& resolutions);

}  // namespace sessions
