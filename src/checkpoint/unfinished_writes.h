// What another operation left half written in a work tree, put back before a checkpoint reads it.
//
// A component above this one writes into session worktrees file by file (the Pull's merge, the
// conflict resolution, the Save's fold-back) and notes what it is writing until it is done. A run
// killed halfway leaves some files of that merge in place: a checkpoint that snapshotted them
// would commit them as the agent's own work, and the next Save would publish them over the user's
// newer files. So every operation here that commits a work tree or reads it for the session's
// changes (`create_checkpoint`, `commit_present_state`'s callers `restore_checkpoint` and
// `discard_file`, `draft_commit`, `session_change_status` and the session file diffs) first calls
// `put_back_unfinished_writes`, under the git runner's lock of the work tree it already holds.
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

#include "lib/hook.h"

namespace checkpoint {

// Puts back what an interrupted write left in `worktree` (a work tree of the private repository
// `gitdir`); never fails, logs what it did. Does nothing when nothing was left.
extern tolvane::Hook<void(const std::filesystem::path& gitdir, const std::string& worktree)>
    put_back_unfinished_writes;

}  // namespace checkpoint
