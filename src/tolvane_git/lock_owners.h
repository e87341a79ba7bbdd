// Who may own a file of a private repository that a killed writer could have left behind: a lock
// file (the index's, HEAD's, the packed refs', a ref's) or a temporary object file. Time tells
// nothing here (a hook may run for an hour; a run killed while its clock ran fast leaves files
// dated ahead), so only the processes are asked. Two kinds of owner:
//  - a live process that holds the file open (libgit2 and git keep an index lock open while they
//    write it, git keeps a pack open while it receives it);
//  - a live git (command name `git` or `git-…`) working in the repository the file belongs to: its
//    working folder lies inside one of the file's places (below), or its environment (`GIT_DIR`,
//    `GIT_COMMON_DIR`, `GIT_INDEX_FILE`, `GIT_WORK_TREE`, `GIT_OBJECT_DIRECTORY`) or its
//    `--git-dir`/`--work-tree` arguments name a path inside one. A git whose working folder or
//    environment cannot be read (another user's) counts as an owner. Git keeps a lock closed while
//    its hook or editor runs (`git commit -a` keeps the commit's index in `index.lock`) and between
//    writing a ref's lock and renaming it into place; git itself stays alive all that time, so the
//    hook and the editor are not looked at. Other programs that sit in a worktree (the agent's
//    harness, its shells, a dev server it started) are no owners: they stay there for their whole
//    life, and counting them would never let a killed git's lock go.
// The places of a file: for one in a session worktree's own folder (`worktrees/<id>/` of the
// repository), that folder and the worktree; for the index's and HEAD's lock of the shared folder,
// that folder (the gits of the user's folder name it); for any other file of the shared folder
// (refs, packed refs, objects), the shared folder and every worktree registered in it. A file
// outside any repository has its own folder as its place.
//
// Thread-safety: every function may be called from any thread and keeps no state. They read /proc
// (every process's command name, and every open file), so they run on pool threads.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tolvane_git {

struct FileHolder {
    pid_t pid = 0;
    std::string name;  // its command name ("git")
};

// A live process that may own `file` (see above): a git working in its places first, then one
// holding it open. None when no process may.
std::optional<FileHolder> lock_holder(const std::filesystem::path& file);

// A live git working in the repository of the shared folder `gitdir` or in any of its registered
// worktrees. None when there is none.
std::optional<FileHolder> git_working_in(const std::filesystem::path& gitdir);

// Marks the app's own git child leading process group `group`, and every process it starts, as no
// owner of these files while the object lives: for a git that takes none of them and may run for
// minutes (the upkeep's repack), which would otherwise keep every lock of its repository from the
// sweeps all that time.
class TakesNoLocks {
public:
    explicit TakesNoLocks(pid_t group);
    ~TakesNoLocks();
    TakesNoLocks(const TakesNoLocks&) = delete;
    TakesNoLocks& operator=(const TakesNoLocks&) = delete;

private:
    pid_t group_;
};

// How a failure names a lock it left in place: "<lock> is held by <name> (pid <pid>), which is
// still running: Tolvane left it in place, try again once it has finished".
std::string held_text(const std::filesystem::path& lock, const FileHolder& holder);

}  // namespace tolvane_git
