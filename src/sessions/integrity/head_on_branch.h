// The second check of the integrity run, "head_on_branch": HEAD of the session's worktree must be
// the session's branch, named in full ("refs/heads/<branch>"; a tag or any other ref of the same
// short name is not the branch). When HEAD is detached or on another branch and the histories allow it
// without losing a commit, HEAD goes back on the branch (re-attached at the tip; when HEAD is
// behind, the tip's files written first as the Pull writes its merge — each whole beside its place,
// no git writing the worktree, the index made the tip's tree — and a file neither commit holds
// stops it; the branch moved forward by compare-and-swap when HEAD is ahead), and the entry is
// `healed` "HEAD returned to <branch>". Otherwise the entry is blocking, with
// "'<name>' is working outside its own history (<reason>); Tolvane left it alone" and the reason
// "it has uncommitted changes", "its history has diverged from the session's own" or "Tolvane
// couldn't move it back". HEAD or the tip that cannot be read is `surfaced`, not blocking:
//   "Tolvane can't tell where '<name>' is in its history"
//   "Tolvane can't find '<name>'s own branch"
// A git whose answer is the verdict (what HEAD names, whether the worktree holds changes, how HEAD
// and the tip are related) that fails instead — times out, cannot start, exits otherwise than
// with its answer — is no verdict: the entry is blocking with
//   "Tolvane couldn't check where '<name>' is in its history: <git's error>"
// (logged at warning level), and nothing is repaired.
// The Save and the Pull stop on a blocking entry of this check (and of the operation-state check,
// whose probe's git failed).
//
// Thread-safety: runs on the run's pool thread; takes the worktree's lock only to repair, from
// reading HEAD to the recorded entry.
#pragma once

#include <filesystem>
#include <string>

#include "ground/result.h"
#include "sessions/integrity/report.h"
#include "tolvane_git/runner.h"

namespace sessions::integrity::head_on_branch {

// `symbolic-ref HEAD <ref>` in the worktree. Errors: the runner's text.
tolvane::Status point_head_at(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree,
                              const std::string& ref);

// `merge-base --is-ancestor <a> <b>` in the worktree: true when it succeeds, false when it exits 1
// without an error; otherwise the failure ("git merge-base ... failed: <detail>", a time-out, a
// start failure).
tolvane::Result<bool> is_ancestor(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree,
                                  const std::string& a, const std::string& b);

// The blocking detail of a check whose git failed, and the test for one (the refusals of the Save
// and the Pull then ask to try again, not to commit or discard).
std::string check_failed_text(const std::string& name, const std::string& error);
bool is_check_failure(const std::string& detail);

// Records one "head_on_branch" entry.
void heal(CheckContext& context);

}  // namespace sessions::integrity::head_on_branch
