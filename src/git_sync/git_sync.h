// Sync of a folder that is the user's own git repository with its remote: whether the folder is
// the top of a repository with a remote, whether anything is left to sync, the checked-out branch,
// and the sync itself (stage and commit everything, bring in the upstream, push).
//
// Unlike the private repositories, git runs here with the user's own configuration, identity and
// credentials, in the folder itself, under a 90 s limit per call, with no terminal prompt (a
// credential prompt would otherwise hang a call until its limit). The commands act only on the
// calling window's own workspace folder: the UI cannot point them at any other folder.
//
// Thread-safety: no state and no lock; git's own locking of the repository applies. Every
// function blocks on git, so they run on pool threads (the commands are asynchronous).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ground/result.h"
#include "lib/window_state.h"

namespace tolvane {
class Commands;
}

namespace git_sync {

inline constexpr const char* NOT_THIS_WINDOWS_FOLDER = "Folder not open in this window";
inline constexpr std::chrono::seconds GIT_CALL_LIMIT{90};

// The window's workspace folder when `path`, canonicalised, is that folder (canonicalised too);
// NOT_THIS_WINDOWS_FOLDER otherwise, also for a window without state or folder.
tolvane::Result<std::filesystem::path> window_folder(tolvane::WindowMap& windows, const std::string& window,
                                                     const std::string& path);

// One git call in `folder`: the standard output as git wrote it, bytes kept, less one final line
// feed (a folder or remote name may end in white space or not be UTF-8), or "git <args> failed:
// <stderr>", "git <args> timed out after 90s", "Failed to run git <args>: <os text>" (texts with
// ill-formed bytes shown as U+FFFD), or the git availability error.
tolvane::Result<std::string> git_output(const std::filesystem::path& folder, const std::vector<std::string>& args);
// Like `git_output`, but no answer when git is unavailable or exits non-zero.
tolvane::Result<std::optional<std::string>> git_output_opt(const std::filesystem::path& folder,
                                                           const std::vector<std::string>& args);

// True when `folder` is the top level of a repository that has at least one remote.
tolvane::Result<bool> check_git_remote(const std::filesystem::path& folder);
// True when the repository has uncommitted changes or commits its upstream lacks.
tolvane::Result<bool> check_git_changes(const std::filesystem::path& folder);
// The checked-out branch; none for a detached HEAD or when git cannot tell.
tolvane::Result<std::optional<std::string>> get_git_branch(const std::filesystem::path& folder);
// Stages and commits everything ("Sync from Tolvane Desktop"), then fetches, rebases onto and
// pushes to the upstream (or pushes with -u when there is none). Answers what it did. Nothing is
// undone when a step fails. The branch and remote names go to git after --end-of-options; a name
// that starts with "-" is refused before anything is staged: "The branch \"--mirror\" starts with
// \"-\", so git would read it as an option. Nothing was synced — rename the branch and try again."
// (the same for "remote"; the name quoted with `utf8::debug_quoted`). A branch that starts with "+"
// would make the first push a forced one and is refused the same way: "The branch \"+theirs\"
// starts with \"+\", so git would read it as a forced push. Nothing was synced — rename the branch
// and try again."
tolvane::Result<std::string> sync(const std::filesystem::path& folder);

// `check_git_remote`, `check_git_changes`, `get_git_branch` and `git_sync`, each with `path`.
void register_commands(tolvane::Commands& commands);

}  // namespace git_sync
