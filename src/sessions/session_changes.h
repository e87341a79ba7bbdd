// A session's creation or removal, noted in the private repository before its first git step and
// forgotten once the window list holds the outcome, so that a process killed in between leaves
// nothing half made that a later start lists: `git worktree add` and `git worktree remove` are not
// atomic (a kill mid-removal leaves a worktree folder without its `.git` file or without some of
// its files; a kill mid-add leaves a locked registration whose HEAD names no commit), and the
// window list is written apart from them.
//
// At start-up, before any window is restored from its folder's record, `finish_session_changes`
// takes every note of the current account's workspaces and ends each one in one of two states: a
// removal is finished (worktree, registration, branch, per-session refs, the session dropped from
// the folder's record), since the user chose it; a creation whose session the folder's record
// lists is whole (it was recorded only after its worktree was checked out) and stays; one the
// record does not list is taken out of the private repository again. Nothing of the user's folder
// is touched. Every step may be repeated: a start killed while it finishes is finished by the next.
//
// The notes: one file per session, "<gitdir>/session-changes/<session id>", its lines the change
// ("create" or "remove"), the folder as the window holds it, the branch and the worktree path
// (each backslash written as two, each line break as a backslash and "n").
//
// Thread-safety: any thread; every call blocks on the file system, `finish_session_changes` and
// `remove_from_repository` on git as well. The finish of a workspace holds its gitdir's main lock,
// as a creation does from its snapshot to its answer, so it never judges a creation still at work.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "ground/result.h"

namespace sessions {

struct SessionChange {
    enum class Kind { create, remove };
    Kind kind = Kind::create;
    std::string folder;  // the workspace folder, as the window holds it
    std::string id;
    std::string branch;
    std::string worktree;
};

// Writes the note of `change` into `gitdir` (flushed to disk before it answers). Errors: the
// atomic write's texts.
tolvane::Status note_session_change(const std::filesystem::path& gitdir, const SessionChange& change);
// Deletes the note of session `id`, if any; failures are logged.
void forget_session_change(const std::filesystem::path& gitdir, const std::string& id);
// The notes in `gitdir`, in no fixed order; a note that cannot be read or parsed is skipped and
// logged (and left in place).
std::vector<SessionChange> noted_session_changes(const std::filesystem::path& gitdir);

// Takes a session's worktree, registration, branch and per-session refs out of the private
// repository, each step's failure ignored: "worktree remove --force --force" (a creation cut
// short leaves its registration locked), the worktree folder deleted when git left it (only a
// folder of the workspace's `sessions` folder), its registration deleted when git could not find
// it by its path (a `.git` file gone), "worktree prune", "branch -D", then both per-session refs;
// these two only while no other worktree has the branch checked out (two sessions whose names
// came out with one branch: it is the other's).
void remove_from_repository(const std::filesystem::path& gitdir, const std::string& folder, const std::string& branch,
                            const std::string& worktree);

// The end of a removal, once the window list no longer holds the session: what a git step left
// (one its time limit ended part way) is removed with `remove_from_repository`, and the note of
// session `id` goes when nothing remains (else the next start tries again).
void finish_removal(const std::filesystem::path& gitdir, const std::string& folder, const std::string& id,
                    const std::string& branch, const std::string& worktree);

// Whether anything of a session is still in the private repository: its worktree folder, its
// registration, or its branch (unless another worktree has it checked out). A look at the branch
// or the worktrees git could not answer (a git its time limit ended) counts as remaining.
bool remains_in_repository(const std::filesystem::path& gitdir, const std::string& folder, const std::string& branch,
                           const std::string& worktree);

// Start-up: every note of every workspace under `workspaces_root` (its `<key>/git`) finished as
// the header says, each workspace under its gitdir's main lock; a creation whose folder's record
// cannot be read is left noted for a later start, and so is a change whose session still remains in
// the private repository after its removal (a git that failed). Logs at info level what it
// finished. Never fails.
void finish_session_changes(const std::filesystem::path& workspaces_root);

}  // namespace sessions
