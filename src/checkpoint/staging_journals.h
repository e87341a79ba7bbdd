// The write stages that put files into a work tree from a repository folder, and the sweep of what
// a killed one left there: every name a stage made beside the entries it wrote is listed in its
// journal first (`platform/stage_journal.h`); before a work tree is read (every snapshot, the
// Save's and the Pull's look at it before writing) and at start-up, the names its stages' journals
// list and it still holds are removed, so none of them is ever taken for one of the user's files.
//
// The stages, by their spare folders' names in a repository folder (the journal beside each is
// "<name>.journal"):
//   "save-staging"     the Save's write into the user's folder, in the project gitdir;
//   "merge-staging"    the Pull's (and a kept session's fold-back) write into a session worktree,
//                      in the worktree's own repository folder;
//   "restore-staging"  a restore's write into the work tree it restores (and a discard's, and the
//                      `.git` file of a session moved from an earlier layout), in that work tree's
//                      own repository folder (the project gitdir for the user's folder).
//
// Thread-safety: any thread. A stage's journal is written under the same lock as the work tree's
// snapshots (the gitdir's main lock for the user's folder, the worktree's lock for a session), and
// a live stage's journal is locked besides: a sweep never judges the names of a writer still at
// work, it only leaves them out. Every call blocks on the file system.
#pragma once

#include <filesystem>
#include <vector>

#include "private_folders/private_folders.h"

struct git_repository;

namespace checkpoint {

using private_folders::MERGE_STAGING;
using private_folders::RESTORE_STAGING;
using private_folders::SAVE_STAGING;

// Sweeps the journals of the stages of `own` (a repository folder: the project gitdir, or a
// session worktree's own folder) whose work tree is `workdir`: only names beneath it are judged
// (empty: where the work tree is not known, by their form alone; `platform::sweep_stage_journal`).
// Logs at info level what it removed, at warning level what it left and why. Answers the listed
// names still standing (a live writer's, or ones that could not be removed), as absolute paths.
// Never fails.
std::vector<std::filesystem::path> sweep_staging_journals(const std::filesystem::path& own,
                                                          const std::filesystem::path& workdir);

// The same for the repository folder and work tree of `repo`, then hides every listed name still
// standing in `repo`'s work tree from libgit2's walks on this handle (an in-memory ignore rule), so
// a snapshot through it never takes one; while a journal cannot be read, every name of a stage's
// form is hidden so. An entry a killed writer took aside that the sweep would leave aside for good
// (a file made at its name since, or the name emptied by a removal that stands) is removed where a
// commit on the history of HEAD holds exactly its bytes at its path (its mode too, where the
// work tree keeps executable bits; the last 1000 commits looked at): nothing of it is lost, and it would
// stand under its hidden name at every start. Answers the standing names.
std::vector<std::filesystem::path> sweep_staging_journals(git_repository* repo);

// The restore stage's spare folder for the work tree of `repo`, in that work tree's own repository
// folder (the worktree's, for a session); empty when libgit2 names none.
std::filesystem::path restore_staging_folder(git_repository* repo);

// Start-up: the sweep of every workspace's private repository under `workspaces_root` (its
// `<key>/git`: within the folder its journals name, as the sweep with `repo` above does; by the
// names' form alone where they name no folder that stands) and of each of its session worktrees'
// own folders (`<key>/git/worktrees/<id>`, within the work tree its "gitdir" file names).
void sweep_all_staging_journals(const std::filesystem::path& workspaces_root);

}  // namespace checkpoint
