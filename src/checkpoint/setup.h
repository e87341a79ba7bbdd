// How every checkpoint command finds its repository and its session: the private repository
// (gitdir) of a folder or session worktree, the session's fork point and pending-baseline mark,
// the check that a writing command's folder is open in the calling window, and the checkpoint
// that the transcript hooks take after each closed turn.
//
// Thread-safety: every function may be called from any thread. The window map's lock is held only
// for a lookup, never across git work. `ensured_gitdir` and `take_checkpoint` block (git) and run on
// pool threads only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "checkpoint/checkpoint.h"
#include "ground/result.h"

namespace checkpoint {

inline constexpr const char* NOT_THIS_WINDOWS_FOLDER = "Folder not open in this window";

// The private repository of `path`: for a session worktree of this layout, `git` beside its
// workspace's `sessions` folder (whether or not it exists yet); for a session copy of the older
// layout, the gitdir its `.git` file names (`workspaces::first_run::legacy_copy_gitdir`); else the
// folder's own private repository (`private_folders::gitdir`). Errors: the workspace store's lookup
// error (no account, a folder that cannot be made).
tolvane::Result<std::filesystem::path> project_gitdir(const std::string& path);

// `project_gitdir` for a session worktree; for any other folder its private repository made
// healthy first (`tolvane_git::ensure_initialized`).
tolvane::Result<std::filesystem::path> ensured_gitdir(const std::string& path);

// The fork point / pending-baseline mark of the first session of any window whose `worktree_path`
// is exactly `path`; none / false when no session matches or no application state is registered.
std::optional<std::string> fork_point_for(const std::string& path);
bool baseline_pending_for(const std::string& path);

// The name and branch of the first session of any window whose `worktree_path` is `path`, as
// given or both resolved (the disk is read outside the window map's lock); none when no session
// matches or no application state is registered.
struct SessionNaming {
    std::string name;
    std::string branch;
};
std::optional<SessionNaming> session_naming_for(const std::string& path);

// For commands that write into `path` or make repositories for it: the calling window's workspace
// folder or the `worktree_path` of one of its sessions that `path` equals (as given, or both
// canonicalised), as the window holds it; the command works on that folder, not on the text it
// was given. NOT_THIS_WINDOWS_FOLDER otherwise, also for an unknown window.
tolvane::Result<std::string> folder_open_in_window(const std::string& window, const std::string& path);

// The checkpoint of `path` through `with_index_lock`: `create_checkpoint` of `commit.h` with the
// gitdir from `ensured_gitdir`. The body of the `create_checkpoint` command.
tolvane::Result<CreateCheckpointResult> take_checkpoint(const std::string& path, const std::vector<std::string>& files,
                                                        const std::string& message);
// The same into a gitdir found earlier with `project_gitdir`: for a folder that is no session
// worktree that repository is made healthy first (`tolvane_git::ensure_initialized_at`), never the
// one of the account current now. The default body of `checkpoint_changes`.
tolvane::Result<CreateCheckpointResult> take_checkpoint(const std::string& path, const std::filesystem::path& gitdir,
                                                        const std::vector<std::string>& files,
                                                        const std::string& message);

}  // namespace checkpoint
