// Session worktrees kept off `main` while the app moves it. The agent's own git can put a session
// worktree's HEAD on `main` (`git checkout main` works: the private repository is bare, so git sees
// no worktree on `main`). Such a HEAD follows every move the app makes of `main` (a folder
// snapshot, a Save's publish, the finish of an interrupted Save, a checkpoint, discard or restore
// of the folder, the untracking of the folder's metadata) while the worktree's index and files
// stay where they were: the agent's next `git commit -a` then records, as its own change, the
// undoing of everything `main` gained — a file the user made in the folder deleted on `main`.
// Git refuses to move a branch checked out in another worktree for the same reason. So before the
// app moves `main`, each session worktree whose HEAD names `main` has its HEAD detached at the
// commit `main` names then: HEAD, index and files stay together, the agent's next commit goes onto
// that detached HEAD instead of `main`, and the session's HEAD check (integrity/head_on_branch)
// takes the worktree from there as it takes any HEAD off the session's branch.
//
// Thread-safety: blocks (reads and renames small files of the repository); pool threads only. Each
// HEAD is changed under git's own lock of it ("HEAD.lock", made exclusively), so a git changing
// that HEAD at the same moment is never overwritten: a HEAD whose lock stands for a process that
// may own it (`tolvane_git::sweep_lock_if_orphaned`) is left, with a warning; one a killed git left
// is removed first.
#pragma once

#include <filesystem>
#include <string>

namespace checkpoint {

// Detaches at `tip` (the full hex id `main` names now) the HEAD of every worktree registered in
// the shared folder `common` that names "refs/heads/main", with the log line "Detached the HEAD of
// <worktree's folder> at <tip>: another git had put it on main, which Tolvane is moving". Never
// fails: a HEAD that cannot be detached is a warning, and `main` moves all the same.
void keep_worktrees_off_main(const std::filesystem::path& common, const std::string& tip);

}  // namespace checkpoint
