// What another operation left half written in a work tree, put back before a checkpoint reads it.
//
// A component above this one writes into session worktrees file by file (the Pull's merge, the
// conflict resolution, the Save's fold-back) and notes what it is writing until it is done. A run
// killed halfway leaves some files of that merge in place: a checkpoint that snapshotted them
// would commit them as the agent's own work, and the next Save would publish them over the user's
// newer files. So every operation here that commits a work tree or reads it for the session's
// changes (`create_checkpoint`, `commit_present_state`'s callers `restore_checkpoint` and
// `discard_file`, `draft_commit`, `session_change_status` and the session file diffs) first calls
// `put_back_unfinished_writes`, under the git runner's lock of the work tree it already holds, and
// stops with its failure when what was left could not be put back.
//
// The body belongs to the sessions component, which sets it when it registers its commands; the
// default does nothing, since this component writes no such note itself.
//
// Thread-safety: the hook may be called and set from any thread; its body blocks on the file
// system and the object store and takes the checkpoint index lock while it writes the index, so
// callers must not hold that lock.
#pragma once

#include <filesystem>
#include <string>

#include "ground/result.h"
#include "lib/hook.h"

namespace checkpoint {

// Puts back what an interrupted write left in `worktree` (a work tree of the private repository
// `gitdir`), logging what it did; does nothing when nothing was left. Fails when something was
// left and could not be put back (the note stays for the next call): the caller then stops,
// answering that text, rather than take the other operation's files for the session's own.
extern tolvane::Hook<tolvane::Status(const std::filesystem::path& gitdir, const std::string& worktree)>
    put_back_unfinished_writes;

// Whether `worktree` holds the note of an unfinished write, looked at without any lock (one small
// read). A write still at work holds one too, so a yes is only a reason to take the work tree's
// lock and let `put_back_unfinished_writes` judge. The default answers no.
extern tolvane::Hook<bool(const std::string& worktree)> unfinished_write_noted;

// For the callers that do not hold the work tree's lock (a turn about to start, start-up): when a
// note stands, takes the lock and puts back (a failure is logged by the put-back; whatever commits
// the session next tries again and stops on it). Costs one small read when nothing was left.
void put_back_if_noted(const std::filesystem::path& gitdir, const std::string& worktree);

// Start-up: the same for every session worktree of every workspace under `workspaces_root` (each
// `<key>/git/worktrees/<id>` names its work tree in its `gitdir` file).
void put_back_all_unfinished_writes(const std::filesystem::path& workspaces_root);

}  // namespace checkpoint
