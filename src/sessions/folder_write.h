// Writing a Save into the user's folder: the check that the write would lose nothing no snapshot or
// commit holds, the write itself (only the paths that differ between the folder's last snapshot
// `base` and the merge commit), and the telemetry of each write into the folder.
//
// The Save computes the `TreeDelta` from `base` to the merge commit once and hands the same record
// to the check and to the write. Paths are git's path bytes, unchanged, from end to end: the
// checkout reads them as `:(literal)` pathspecs and the removals use them as they are; only the
// texts the user reads replace bytes that are not UTF-8.
//
// Thread-safety: every function may be called from any thread; each blocks on the file system and
// on git children, so callers run them on pool threads. None takes a lock: the Save holds the
// gitdir's main lock and the session worktree's lock around the check and the write, so no other
// Save, session creation, folder snapshot or checkpoint of the folder runs meanwhile (programs
// outside the application still may touch the folder, which is why the writes are retried).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/hook.h"
#include "lib/result.h"
#include "sessions/folder_paths.h"
#include "sessions/merge_state.h"
#include "tolvane_git/runner.h"

namespace sessions {

// Changed paths per "checkout" run.
inline constexpr std::size_t PATHS_PER_CHECKOUT = 256;
// Attempts per write into the folder (a batch's checkout, or one removal).
inline constexpr std::uint32_t HOME_WRITE_ATTEMPTS = 4;
// The operation label of the Save's writes in file-system telemetry.
inline constexpr std::string_view SAVE_WRITE_OPERATION = "save_delta_write";
// A regular file of this size or more never enters a snapshot.
inline constexpr std::uint64_t NEVER_SNAPSHOTTED_BYTES = 10'485'760;
// Paths named in the "has no copy of" refusal before ", and N more".
inline constexpr std::size_t REFUSAL_PATHS_NAMED = 20;

// The pre-write check, run after the merge commit is written and before anything is published,
// for every changed and every deleted path P of `delta`, in three passes (the first failing pass
// answers):
//  1. P is relative and no component is empty, ".", ".." or ".git" (any case). Error:
//     "Couldn't save session '<name>': the merge names a path Tolvane won't write into your folder: <P>".
//  2. No deleted P is a regular file of NEVER_SNAPSHOTTED_BYTES or more in the session `worktree`
//     (it outgrew the snapshot; the merge did not delete it). Error: "Couldn't save session
//     '<name>': <P> grew to 10 MB or more in the session and can't be saved; saving would delete it
//     from your folder. Nothing was written."
//  3. What the folder holds at P, read without following links, is what `base` or the merge commit
//     holds there: nothing; a regular file whose bytes as they are, or as the folder's repository
//     filters them (`git_repository_hashfile`, as a snapshot stores them), hash to a file entry's
//     blob id; a link whose target bytes
//     hashed as a blob are a link entry's; a folder every entry of which (walked without following
//     links; empty folders hold nothing to lose) `base` holds with that content. Each parent of P in
//     the folder is a folder, absent, or a file or link that `base` holds there with that content
//     (a type change the merge makes). An entry that cannot be read, or of another kind (a FIFO, a
//     socket, a device), counts as different. Error: "Couldn't save session '<name>': saving would
//     replace or delete files in your folder that Tolvane has no copy of: <up to 20 paths, joined
//     with ", ", then ", and N more">. Nothing was written — move those files aside, or wait until
//     they stop changing, and try Save again."
// Every path that fails a pass is logged at warning level (the whole list). Other errors (the
// folder's repository or a commit cannot be read): "Couldn't save session '<name>': " and the
// library's text. `git` is the workspace's handle: the project gitdir with the folder as work tree.
tolvane::Status check_folder_before_write(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree,
                                          std::string_view name, const std::string& base,
                                          const std::string& merge_commit, const TreeDelta& delta);

// Writes the merge commit's content at every path of `delta` into the folder (`git.worktree`):
// the changed paths in their order, in home writes of one "checkout <merge> -- :(literal)P…" run
// per PATHS_PER_CHECKOUT paths (the last holds the rest), then one home write per deleted path,
// removing it beneath the folder without following a link (`remove_deleted_path`). A removal is
// done when it removed the entry, found nothing there, found a parent that is a link or not a
// folder or a folder at the path (a structural change took the place), or failed while
// `deletion_settled_by_a_structural_change` holds for the path. Each home
// write is retried through `retry_home_write` and reported once through `report_home_write`
// ("save_delta_write"). The first final failure ends the write (later batches and removals are not
// attempted; earlier ones stay written). Errors: the runner's text of a "checkout"; "Failed to
// remove <P> on Save: <the system's error text>".
tolvane::Status apply_tree_delta_to_home(const tolvane_git::ProjectGit& git, const std::string& merge_commit,
                                         const TreeDelta& delta);

// One home write after its retries.
struct HomeWriteOutcome {
    tolvane::Status result;
    std::uint32_t attempts = 1;                       // from 1
    std::optional<std::string> last_transient_error;  // the last failure that was tried again
};

// Runs `write` up to HOME_WRITE_ATTEMPTS times while its error's class (`fs_telemetry::
// classify_errno`) is "EIO", "EPERM" or "EDEADLK", sleeping through `home_write_sleep` 250 ms,
// 500 ms, then 1 s after failed attempts 1 to 3. Reports nothing itself.
HomeWriteOutcome retry_home_write(const std::function<tolvane::Status()>& write);

// The removal of one deleted path (relative, git's bytes) beneath the folder; the default is
// `remove_beneath`. Tests put a double here to make a removal fail.
extern tolvane::Hook<BeneathResult(const std::filesystem::path& folder, std::string_view path)> remove_deleted_path;

// The pause between attempts of a home write; the default sleeps the calling thread. Tests record.
extern tolvane::Hook<void(std::chrono::milliseconds)> home_write_sleep;

// The file-system telemetry of one write into the folder, given the operation label, the folder,
// the write's result, the paths it was to write, its attempts and its last retried failure:
//  - success: `fs_telemetry::report_workspace_fs_recovered` when a transient failure was retried on
//    the way; nothing else;
//  - failure of class "other": nothing;
//  - any other failure: `report_workspace_fs_outcome` with the outcome "failed" for a folder with no
//    cloud kind; for a folder in a cloud drive "readonly_dir" when `write_would_be_blocked` says so,
//    else (or when that probe throws) "failed"; then `home_writability::scan::forget` of the folder.
// A hook whose default is that report, so tests can count the reports of a write.
extern tolvane::Hook<void(std::string_view operation, const std::filesystem::path& folder,
                          const tolvane::Status& result, const std::vector<std::string>& paths,
                          std::uint32_t attempts, const std::optional<std::string>& last_transient_error)>
    report_home_write;

// The write-outcome probe: whether any of `paths` would be written into a folder that refuses
// writes (`home_writability::blocked_writes` of `folder` gives a non-empty list).
bool write_would_be_blocked(const std::filesystem::path& folder, const std::vector<std::string>& paths);

}  // namespace sessions
