// Restoring a work tree to one of its checkpoints: the checkpoint's tree written over it, the
// untracked files a snapshot could have held removed (session worktrees only), and the branch moved
// to the checkpoint. Nothing unrecorded is lost and nothing outside the work tree is written: the
// restore refuses when it would replace a file no snapshot can hold (ignored, 10 MiB or more,
// unreadable, a nested repository) or, in the user's folder, any file of the user's (on a folder
// that folds case, one where the checkpoint's path lands under another spelling); it first
// commits the present state ("Before restore" on a session branch, a "Sync folder state" snapshot
// on `main`), which the forced ref move leaves in the reflog; it replaces or takes away a file only
// while the file holds what that commit holds, and writes no path the checkpoint holds as the work
// tree does, so an edit made after that commit is never overwritten (one of a path the restore
// leaves as it is stays, and the restore goes through); and it takes out every link where it makes
// a folder (and FIFO, socket or device where it writes) before anything can follow or open it — a
// link where the checkpoint holds a file or a link is written over, never left empty — a link no ignore rule
// leaves out only while it is the one that commit holds: one made or swapped since stays, and the
// restore stops as for any edit made since. Entries of a sparse
// checkout outside its cone (skip-worktree) are left out of the work tree and stay flagged.
//
// Thread-safety: blocks; pool threads only, under the git runner's lock of the work tree; the
// checkout and the removals hold INDEX_LOCK.
#pragma once

#include <filesystem>
#include <string>

#include <string_view>

#include "checkpoint/checkpoint.h"
#include "ground/result.h"
#include "lib/hook.h"
#include "libgit/libgit.h"

namespace checkpoint {

// On such a folder a tracked file or folder the user renamed in case only before the restore is
// the tracked one under its new spelling, not a file of the user's own: the record takes it in so,
// and the restore writes the checkpoint's spelling, but for a file whose bytes differ from the
// checkpoint's: that one is written over where it stands, keeping the user's spelling, so a restore
// killed midway never leaves the path empty.
// The restored commit as a `Checkpoint` (`id` as asked, the whole stored message). Refusal that
// changes nothing: "Couldn't restore: these files aren't in any checkpoint and the restore would
// replace them: <paths, a folder as "<path>/">. Nothing was changed — move them aside and try again."
// A file is replaced or removed only while it holds what the restore recorded (on a folder that
// folds case, under the spelling recorded: one the user renamed in case only since is edited); one
// edited, removed or renamed away since, or whose folder was renamed away (a removal is never
// written back, by the write nor by the put-back, nor a file written into a moved folder),
// or one the restore wrote that no longer holds what it wrote once every file is written, or one a
// program holds open for writing when the restore's write takes it out of its place (an agent's
// tool appending to its log: its next lines would go into a file no folder lists; one the restore
// would remove stays, as one edited since does, and the restore goes on; where the file system
// can't tell, the restore goes on as if no program held it):
// "Couldn't restore: <paths> changed while the restore was writing, so Tolvane put back the files
// it had already restored and kept that change (those changes). Restore again to go back to that
// checkpoint."; where a program holds every one of them open for writing (nothing in them need have
// changed, and restoring again meets them so until it lets go): "Couldn't restore: a program has
// <paths> open for writing, so Tolvane put back the files it had already restored and left it as it
// is (them as they are). Close it (them) there and restore again." (either way the recorded state
// stays committed, the branch is not moved); an entry the put-back
// cannot bring back (a file saved since where its folder was, a file whose folder was renamed away
// since: the put-back makes anew only folders the restore took away) is named after it, each with the
// system's reason: " Tolvane couldn't put back <path> (<reason>); the version from before the
// restore is kept in checkpoint <record's short id>.", and every other entry still goes back. A path it could not
// write (its write failed, or a folder with files in it stands there): "Failed to restore: writing
// <path>: <reason>", what was written stays and the branch is not moved. A session worktree whose
// HEAD the agent's own git put on another branch (`main`, whose commits are the folder's):
// "Couldn't restore: Tolvane couldn't save the current state first: '<name>' is working outside
// its own history (it has uncommitted changes); Tolvane left it alone. Nothing was changed.",
// before anything is recorded or written, whether or not there was anything to record. A split or
// sparse index the agent's git wrote in a session is made whole before it is read; where a live git
// of the agent's holds its lock: "Couldn't restore: Tolvane couldn't save the current state first: "
// and `make_index_whole`'s text (whole_index.h), naming the lock and that git, then ". Nothing was
// changed.", before anything is recorded or written.
// A file that grows or goes away while the restore compares the work tree (libgit2 hashing it past
// the size its walk measured) is looked at again, never answered with libgit2's text; one that
// keeps changing through every look is taken as last recorded (`restore_compare.h`): where the
// restore would write it, its check names it as changed while the restore was writing; one the
// checkpoint lacks stays, as any file changed since the record.
// Until its end writes the restored tree's index, the index is the one its record wrote (the user's
// untracked files it staged included): a restore killed part way leaves `main` and the index
// agreeing, so the next snapshot keeps every file the record took in.
tolvane::Result<Checkpoint> restore_checkpoint(const std::filesystem::path& gitdir, const std::string& worktree,
                                               const std::string& checkpoint_id);

// Removes the untracked, not ignored files of a session worktree except those no snapshot can
// hold (10 MiB or more, or unreadable). Folders stay. Given `recorded` (the tree the restore just
// recorded of the session), a file that tree does not hold stays too: a snapshot left it out by
// rule (a name git refuses, a file that kept changing), so removing it would lose its only copy;
// and so does a file that no longer holds what that tree holds (edited after the recording) or
// that a program holds open for writing.
tolvane::Status remove_untracked_except_uncaptured(git_repository* repo, const git_tree* recorded = nullptr);

// Called with each path (libgit2's bytes) the restore is about to replace, take away or remove as
// untracked, right before it checks that the path still holds what it recorded. Tests edit the
// path here, as an agent would while the restore writes; the default does nothing.
extern tolvane::Hook<void(std::string_view path)> on_restore_write;

}  // namespace checkpoint
