// A Save of a session into the user's folder that stopped once its write into the folder was whole
// and before `main` moved, finished by the next commit onto `main`.
//
// The Save names its merge commit by WRITTEN_MERGE_REF from the moment the folder holds all of it
// until `main` has moved (or its compare-and-swap was refused). A Save that stops in between (the
// app killed; a refresh of the folder's index that failed, which keeps `main` at the base on
// purpose) leaves `main` at the merge's first parent and the folder at the merge. Committed onto
// the base, the folder then read as the user's own edits of the base, and the next Save took the
// session's files there for the user's: a written file the user deleted or put back came back as
// the session's, and a later turn that changed it again conflicted with the session's own earlier
// version. So every commit onto `main` of the folder first makes the folder's index the merge's and
// moves `main` onto it; the snapshot then records the folder's changes since the write on top.
//
// Thread-safety: blocks; pool threads only. The caller holds the gitdir's main lock and
// SNAPSHOT_MAIN_LOCK (`finish_interrupted_save`); the index refresh takes INDEX_LOCK.
#pragma once

#include <filesystem>

struct git_repository;

namespace checkpoint {

// Names the merge of a Save whose write into the folder is whole while `main` has not moved yet.
inline constexpr const char* WRITTEN_MERGE_REF = "refs/tolvane/written";

// When WRITTEN_MERGE_REF names a merge whose first parent `main` still names: the index of `repo`
// (whose work tree is the folder `worktree`) made the merge's (`refresh_index_to`, no path carrying
// its file's status: an entry whose blob changed is read and hashed by the next snapshot), `main`
// moved onto the merge by compare-and-swap, and the ref removed. A ref `main` no longer stands
// under (another commit moved it, or `main` names the merge already) is removed and `main` left
// as it is. A refresh that fails leaves `main`, the index and the ref as they were, to be finished
// by a later commit; a refused compare-and-swap makes the index what `main` names then. Every step
// is logged; nothing here fails the caller, whose own work goes on as it would have.
void finish_interrupted_save(git_repository* repo, const std::filesystem::path& worktree);

// Before a checkpoint commits onto the branch HEAD of `repo` names: when `repo` is the folder's
// (no session worktree's, whose HEAD the agent's git may have put on `main`), that branch is `main`
// and WRITTEN_MERGE_REF stands, `finish_interrupted_save` under SNAPSHOT_MAIN_LOCK (which is then
// taken, so the caller must not hold it); otherwise nothing, with no lock taken.
void finish_interrupted_save_before_checkpoint(git_repository* repo);

// Before a commit onto `main` made by other means than a snapshot or a checkpoint (git's own, as
// the untracking of the folder's OS metadata makes): when WRITTEN_MERGE_REF stands,
// `finish_interrupted_save` on the repository of `gitdir` opened for the folder `folder`, under
// SNAPSHOT_MAIN_LOCK (which is then taken, so the caller must not hold it; the caller holds the
// gitdir's main lock). A repository that cannot be opened is logged and left as it is.
void finish_interrupted_save_of(const std::filesystem::path& gitdir, const std::filesystem::path& folder);

}  // namespace checkpoint
