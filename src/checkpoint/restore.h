// Restoring a work tree to one of its checkpoints: the checkpoint's tree checked out over it, the
// untracked files a snapshot could have held removed (session worktrees only), and the branch moved
// to the checkpoint. Nothing unrecorded is lost and nothing outside the work tree is written: the
// restore refuses when it would replace a file no snapshot can hold (ignored, 10 MiB or more,
// unreadable, a nested repository) or, in the user's folder, any file of the user's; it first
// commits the present state ("Before restore" on a session branch, a "Sync folder state" snapshot
// on `main`), which the forced ref move leaves in the reflog; and it takes out every link (and
// FIFO, socket or device) where the checkout writes before the checkout can follow or open it.
//
// Thread-safety: blocks; pool threads only, under the git runner's lock of the work tree; the
// checkout and the removals hold INDEX_LOCK.
#pragma once

#include <filesystem>
#include <string>

#include "checkpoint/checkpoint.h"
#include "lib/result.h"
#include "libgit/libgit.h"

namespace checkpoint {

// The restored commit as a `Checkpoint` (`id` as asked, the whole stored message). Refusal that
// changes nothing: "Couldn't restore: these files aren't in any checkpoint and the restore would
// replace them: <paths, a folder as "<path>/">. Nothing was changed — move them aside and try again."
tolvane::Result<Checkpoint> restore_checkpoint(const std::filesystem::path& gitdir, const std::string& worktree,
                                               const std::string& checkpoint_id);

// Removes the untracked, not ignored files of a session worktree except those no snapshot can
// hold (10 MiB or more, or unreadable). Folders stay. Given `recorded` (the tree the restore just
// recorded of the session), a file that tree does not hold stays too: a snapshot left it out by
// rule (a name git refuses, a file that kept changing), so removing it would lose its only copy.
tolvane::Status remove_untracked_except_uncaptured(git_repository* repo, const git_tree* recorded = nullptr);

}  // namespace checkpoint
