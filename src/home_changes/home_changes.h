// What changed in a window's folder since one of its sessions last agreed with it, read from the
// folder's private repository with the `git` program (never by walking the folder): the list of
// changed files between the session's merge base with `main` and `main`'s tip, one file's diff
// between two such revisions, and whether `main` moved past a revision the user reviewed. The two
// revision lookups serve the Pull and the integrity checks too, and `parse_name_status` the Save
// recorder. Nothing is kept between calls and nothing is written: every call asks git again.
//
// Thread-safety: every function may be called from any thread. `session_git_context` holds the
// window map's lock only for its lookups and copies, never across a git call. The git forms block
// (they wait for the child) and run on pool threads, never on the main thread; they take no lock of
// their own beyond what the git runner takes. `parse_name_status` is pure.
//
// Error texts, each the whole text unless it ends in ": " (then the git runner's text follows,
// "git <args> failed: ...", which names the arguments):
//   "Window not found"                      the calling window has no state
//   "No working directory"                  the window has no folder
//   "Session not found"                     the window holds no session with that id
//   `private_folders::gitdir`'s text, unchanged  no private folder (e.g. "no account has signed in")
//   "Couldn't find where '<session name>' and the folder last agreed: "   the merge base failed
//   "Couldn't read the folder's current state: "                         `refs/heads/main` unreadable
//   "Couldn't read what changed in the folder: "                         the diff failed
//   `checkpoint::get_revs_file_diff`'s text, unchanged                   the file diff failed
#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "checkpoint/checkpoint.h"
#include "ground/result.h"
#include "tolvane_git/runner.h"

namespace tolvane {
class Commands;
struct AppState;
}  // namespace tolvane

namespace home_changes {

// The three texts a command needs from the window map, copied out under its lock.
struct SessionGitContext {
    std::string home;      // the window's workspace folder
    std::string worktree;  // the session's worktree folder
    std::string name;      // the session's display name (only for error texts)
};

// The answer of `session_home_changes`.
struct HomeChanges {
    std::string baseline;  // full commit id where the session and the folder last agreed
    std::string target;    // full commit id `refs/heads/main` points at
    std::vector<checkpoint::CheckpointFile> files;  // baseline to target, in git's order
    bool operator==(const HomeChanges&) const = default;
};

// {"baseline":…,"target":…,"files":[…]} in that order; each file as `checkpoint::json_of` writes
// it (`previous_path` only on a rename).
nlohmann::ordered_json json_of(const HomeChanges& changes);

// The records of git's `diff --name-status -M -z` output, in order. Empty pieces (doubled or
// trailing NULs) are skipped; a status starting with "R" takes two paths (previous, then new),
// every other status one; "A" is "added", "D" "deleted", "R" "renamed", anything else "modified".
// Records whose path is junk (`tolvane_ignore::is_junk_path`) are dropped, except a rename between
// a junk name and an ordinary one. Paths are git's bytes, unchanged. A cut input answers the
// records completed before the cut. Never fails.
std::vector<checkpoint::CheckpointFile> parse_name_status(std::string_view output);

// The commit where the session (`HEAD` of `worktree`) and the folder (`refs/heads/main`) last
// agreed: `git merge-base HEAD refs/heads/main` run in the worktree, without surrounding white
// space. Errors: "Couldn't find where '<session_name>' and the folder last agreed: <git text>".
tolvane::Result<std::string> resolve_pull_baseline(const tolvane_git::ProjectGit& git,
                                                   const std::filesystem::path& worktree,
                                                   const std::string& session_name);

// The commit the folder is at now: `git rev-parse refs/heads/main` on the private repository,
// without surrounding white space, so an unchanged folder compares equal as text.
// Errors: "Couldn't read the folder's current state: <git text>".
tolvane::Result<std::string> resolve_home_target(const tolvane_git::ProjectGit& git);

// The window's folder and the session's worktree and name, for the session `session_id` (compared
// byte for byte) of the window labelled `window`. Errors: "Window not found", "No working
// directory", "Session not found" (also for a session of another window).
tolvane::Result<SessionGitContext> session_git_context(tolvane::AppState& app, const std::string& session_id,
                                                       const std::string& window);

// Baseline, then target, then `git diff --name-status -M -z <baseline> <target>`, each step
// ending the call on failure with its text above. Equal revisions answer an empty list.
tolvane::Result<HomeChanges> compute_home_changes(const tolvane_git::ProjectGit& git,
                                                  const std::filesystem::path& worktree,
                                                  const std::string& session_name);

// True when `main`'s tip differs from `target` in any byte or in length; `target` is compared as
// given (not trimmed). Errors: `resolve_home_target`'s.
tolvane::Result<bool> home_moved_past(const tolvane_git::ProjectGit& git, std::string_view target);

// session_home_changes {sessionId}, get_home_changes_file_diff {sessionId, baseline, target,
// filePath}, home_changes_stale {sessionId, target}: asynchronous; each looks up the calling
// window's session, then forms the repository handle (the private repository of the window's
// folder, with that folder as work tree). The file diff accepts any revisions the repository can
// resolve and answers `checkpoint::get_revs_file_diff`'s lines or text unchanged.
void register_commands(tolvane::Commands& commands);

}  // namespace home_changes
