// Paths that git printed, used beneath a root folder (the user's folder or a session worktree)
// without trusting them: the path rule every such path must pass, a removal and a write that reach
// the last name from the root one folder at a time without following a link, and the two checks
// the Save and the conflict resolution make around them.
//
// Tree paths can come from an agent's commits. Git itself refuses "..", ".git" and a linked parent
// on a checkout; a plain removal or write by a joined path does not, so it could remove or write a
// file outside the root, or inside a repository's own folder. Here every parent is opened with
// `openat(…, O_NOFOLLOW | O_DIRECTORY)` below the one before it, so a link or a file put in place
// of a parent, even between a check and the operation, stops the operation instead of redirecting
// it.
//
// Paths are bytes (std::string); error texts carry the system's C-locale description, so
// `fs_telemetry::classify_errno` can read them.
//
// Thread-safety: every function may be called from any thread; none takes a lock. They block on
// the file system, so they run on pool threads.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "ground/result.h"

namespace sessions {

// The path rule: relative, not empty, and no component empty (so no leading, doubled or trailing
// "/"), ".", ".." or ".git" in any letter case (".GIT", ".Git" included).
bool is_safe_tree_path(std::string_view path);

// How a removal or a write beneath a root ended.
enum class BeneathOutcome {
    Done,             // removed, or written
    Missing,          // removal: the name, or one of its parents, does not exist
    RefusedPath,      // the path fails `is_safe_tree_path`; nothing was touched
    ParentIsLink,     // a parent below the root is a symbolic link; not followed
    ParentNotFolder,  // a parent below the root is a file or another non-folder
    FinalIsLink,      // write: the last name is a symbolic link; not followed, not replaced
    FinalIsFolder,    // the last name is a folder; not removed, not written
    Changed,          // removal: the entry is not what was checked; put back, not removed
    Failed,           // another system error, in `error`
};

struct BeneathResult {
    BeneathOutcome outcome = BeneathOutcome::Failed;
    int error_number = 0;  // the errno behind Failed (and the others, when one was read)
    std::string error{};   // its C-locale text ("Permission denied") for Failed; empty otherwise
    bool ok() const { return outcome == BeneathOutcome::Done; }
};

// Removes the file or link at `relative` beneath `root` (`unlinkat` of the last name in its
// parent, reached as described above). A folder is never removed. `root` itself is opened
// following links (it is the folder the caller chose).
BeneathResult remove_beneath(const std::filesystem::path& root, std::string_view relative);

// Writes `content` as the whole content of the file at `relative` beneath `root`, reached as
// described above and opened `O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK` (a new
// file gets 0666 less the umask; an existing one keeps its mode). Missing parents are not
// created (Failed, "No such file or directory"); anything but a regular file at the last name is
// refused (FinalIsLink, FinalIsFolder, or Failed for a FIFO, a socket or a device).
BeneathResult write_beneath(const std::filesystem::path& root, std::string_view relative, std::string_view content);

// The resolution's early check, kept for its message: walking `relative`'s components from
// `worktree` down, an existing entry that is a symbolic link (examined without following it)
// fails with "Refusing to write a resolution through a symlink: <relative>"; entries that do not
// exist are passed over. The write itself still goes through `write_beneath`.
tolvane::Status refuse_symlinked_destination(const std::filesystem::path& worktree, std::string_view relative);

// After a failed removal of `path` (absolute) from the user's folder: true when the deletion is in
// effect anyway. Read without following a link: a folder now answers true, a file or link false;
// a path that does not exist answers true; another failure walks the ancestors from the parent up
// (following links) and answers true at the first one that exists and is not a folder, else false.
bool deletion_settled_by_a_structural_change(const std::filesystem::path& path);

}  // namespace sessions
