// Writing a tree into a folder no file of which may ever be cut short: the Save's write into the
// user's folder (the check that it would lose nothing no snapshot or commit holds, the write of
// only the paths that differ between the folder's last snapshot `base` and the merge commit, and
// the telemetry of each write into the folder) and the Pull's write of its merge into a session
// worktree, which uses the same scan and write.
//
// The Save computes the `TreeDelta` from `base` to the merge commit once and hands the same record
// to the check and to the write; the check's record of what each path held goes to the write,
// which checks each entry against it again right before it replaces or removes it. Paths are
// git's path bytes, unchanged, from end to end; only the texts the user reads replace bytes that
// are not UTF-8. Content comes from the repository's objects (libgit2), never from a git child, so
// no time limit can cut a write short.
//
// Thread-safety: every function may be called from any thread; each blocks on the file system and
// the object store, so callers run them on pool threads. None takes a lock: the Save holds the
// gitdir's main lock and the session worktree's lock around the check and the write, and the
// Pull the worktree's lock, so no other Save, session creation, folder snapshot or checkpoint of
// the folder runs meanwhile (programs outside the application still may touch the folder, which
// is why the Save's writes are retried and every entry is checked again before it is replaced).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"
#include "lib/hook.h"
#include "sessions/folder_paths.h"
#include "sessions/merge_state.h"
#include "tolvane_git/runner.h"

struct git_repository;

namespace sessions {

// Changed paths per home write (one retried and reported unit of the Save's write).
inline constexpr std::size_t PATHS_PER_HOME_WRITE = 256;
// Attempts per write into the folder (a batch of changed paths, or one removal).
inline constexpr std::uint32_t HOME_WRITE_ATTEMPTS = 4;
// The operation label of the Save's writes in file-system telemetry.
inline constexpr std::string_view SAVE_WRITE_OPERATION = "save_delta_write";
// A regular file of this size or more never enters a snapshot.
inline constexpr std::uint64_t NEVER_SNAPSHOTTED_BYTES = 10'485'760;
// Paths named in the "has no copy of" refusal before ", and N more".
inline constexpr std::size_t REFUSAL_PATHS_NAMED = 20;

// What the pre-write check saw at one path, so that the write can tell, right before it replaces
// or removes the entry, whether it changed since: its kind and status (a link never followed) and,
// for a file or a link, the blob id its content matched.
struct SeenEntry {
    enum class Kind { missing, file, link, folder };
    Kind kind = Kind::missing;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::uint32_t mode = 0;  // st_mode: type and every permission bit
    std::int64_t modified_s = 0, modified_ns = 0;
    std::int64_t changed_s = 0, changed_ns = 0;
    std::string content;  // hexadecimal blob id; empty for missing entries and folders
    // On a folder that does not tell upper from lower case, for a path another path of the delta
    // folds together with: the path as the folder lists it when that differs from the path (the
    // path reaches the entry of `alias`; `kind` is then missing: nothing is listed under this
    // spelling), and that the path is one of such a group.
    std::string alias;
    bool folds_with_others = false;
};
// Keyed by the delta's paths (git's bytes).
using FolderSeen = std::map<std::string, SeenEntry, std::less<>>;

// What a write left: the paths that hold the new version (written in order, or removed), and the
// paths it left as they stood because they changed after the check. A write stops at the first
// final failure or the first path that changed; every path after it keeps what it held (the
// paths changed meanwhile among them are all listed, rechecked once the write stopped).
struct FolderWriteOutcome {
    tolvane::Status result;                      // the first final failure
    std::vector<std::string> written;            // changed paths now as the target holds them
    std::vector<std::string> removed;            // deleted paths now gone
    std::vector<std::string> changed_meanwhile;  // left as the user has them
    // Those of `changed_meanwhile` left because a program held them open for writing when the
    // write took them out of their place: they may hold what was checked, and that program's next
    // lines would have gone into a file no folder lists.
    std::vector<std::string> held_for_writing;
    // When the write failed at a link the target's file system cannot hold: every link the delta
    // writes, in its order.
    std::vector<std::string> links_not_held;
    bool complete() const { return result.ok() && changed_meanwhile.empty(); }
};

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
//     holds there (`scan_against_trees`, which sweeps what a killed write staged first). Error:
//     "Couldn't save session '<name>': saving would replace or delete files in your folder that
//     Tolvane has no copy of: <up to 20 paths, joined with ", ", then ", and N more">. Nothing was
//     written — move those files aside, or wait until they stop changing, and try Save again."
//     A P the folder holds under another spelling (it does not tell upper from lower case) that
//     the merge commit holds too is one file with two names there, which no write can give the
//     folder: "Couldn't save session '<name>': <`one_file_two_names_text`>. Nothing was written —
//     rename one of them and try Save again." Other P the folder holds and no snapshot or commit
//     does are named with the pairs: "…; and saving would replace or delete files in your folder
//     that Tolvane has no copy of: <paths as above>. Nothing was written — rename one of them,
//     move those files aside, and try Save again."
//     Else, two changed paths that the folder would take for one file (`FolderScan::one_name`):
//     "Couldn't save session '<name>': the session's <A> and <a> would be one file in your folder,
//     which doesn't tell upper from lower case" (then ", and so would N other pair(s)" past the
//     first), ". Nothing was written — rename one of them and try Save again.", the other P named
//     as with the pairs above.
// Every path that fails a pass is logged at warning level (the whole list). Other errors (the
// folder's repository or a commit cannot be read): "Couldn't save session '<name>': " and the
// library's text. `git` is the workspace's handle: the project gitdir with the folder as work tree.
// Answers what each path held, for the write.
tolvane::Result<FolderSeen> check_folder_before_write(const tolvane_git::ProjectGit& git,
                                                      const std::filesystem::path& worktree, std::string_view name,
                                                      const std::string& base, const std::string& merge_commit,
                                                      const TreeDelta& delta);

// A file the folder holds under the spelling `listed` where a tree holds `path` beside it, on a
// folder that does not tell upper from lower case.
struct OneFileTwoNames {
    std::string path;    // the tree's spelling the folder holds under `listed`
    std::string listed;  // the spelling the folder lists, which the tree holds beside `path`: the
                         // whole path, or a name on its way that is a file or a link there
};
// Of `paths` (changed between `from` and `to`), those `from` lacks and the folder (`git.worktree`)
// holds under another listed spelling that `to` holds too: the folder would take the two for one
// file. Errors: libgit2's text.
tolvane::Result<std::vector<OneFileTwoNames>> one_file_two_names(const tolvane_git::ProjectGit& git,
                                                                 const std::string& from, const std::string& to,
                                                                 const std::vector<std::string>& paths);
// "the session's <path> and your <listed> are one file in your folder, which doesn't tell upper
// from lower case" (then ", and N more such pairs" past the first).
std::string one_file_two_names_text(const std::vector<OneFileTwoNames>& pairs);

// Writes the merge commit's content at every path of `delta` into the folder (`git.worktree`)
// through `write_tree_delta` with the Save's stage (`save-staging` in the project gitdir, its
// journal beside it), in home
// writes of PATHS_PER_HOME_WRITE changed paths (the last holds the rest) and then one per deleted
// path, each retried through `retry_home_write` and reported once through `report_home_write`
// ("save_delta_write"). A removal goes through `remove_deleted_path` and is done when it removed
// the entry, found nothing there, found a parent that is a link or not a folder or a folder at the
// path (a structural change took the place), or failed while
// `deletion_settled_by_a_structural_change` holds for the path; an entry not as checked (`Changed`)
// stays, and the write stops there. Errors in `result`: "Failed to
// write <P> on Save: <system text>" ("… the folder's disk can't hold symbolic links" for a link on
// a file system without links, not tried again, with `links_not_held` filled), "Failed to remove
// <P> on Save: <system text>", or libgit2's text when the merge commit cannot be read.
FolderWriteOutcome apply_tree_delta_to_home(const tolvane_git::ProjectGit& git, const std::string& merge_commit,
                                            const TreeDelta& delta, const FolderSeen& seen);

// ---- the same for any folder of a repository (the Pull's session worktree) ----------------------

// What `root` holds at each path of `delta`, read without following links, against the commits
// `from` and `to` of `repo` (whose filters hash a file as a snapshot stores it): nothing; a
// regular file whose bytes as they are, or as `repo` filters them for that path, hash to a file
// entry's blob id, with the executable bit that entry has (when `repo` keeps file modes); a link
// whose target hashed as a blob is a link entry's; a folder every entry of which (walked without
// following links; empty folders hold nothing to lose) `from` holds with that content. Each parent
// of P is a folder, absent, or a file or link `from` holds there (a type change the merge makes).
// Anything else (other content or mode, an entry that cannot be read, a FIFO, a socket, a device)
// is listed in `differing`. First the journals of `repo`'s write stages are swept
// (`checkpoint::sweep_staging_journals`): what a killed write staged in `root` goes, and a staged
// name that stays is passed over in a folder, never taken for the user's.
// Paths of the delta that fold together ("Readme.md", "README.md": the groups come from the delta
// alone) are looked up in their folders' listings, since a folder that does not tell upper from
// lower case answers one for the other: a path found only under another listed spelling holds
// nothing of its own (`SeenEntry::alias` names that spelling); a changed path may reach that way
// only a path the tree deletes (a case-only rename), one changed path per entry, and anything else
// (or a spelling the listing cannot tell) is `differing`. Errors: "Couldn't open your folder to
// check it before writing: <system text>", libgit2's text.
// A delta `tree_delta_entries` made between `from` and `to` by their full ids carries what the two
// commits hold at its paths; those entries are taken from it instead of the trees (the answer is
// the same; the trees' folders on the paths' way are then not read). With many paths the first
// looks at them are shared among threads (`most_scan_parts`); the answer is the one thread's.
// A `differing` path that the folder holds under the spelling `listed`, which `to` holds as well,
// is named in `two_names` too.
// Changed paths of the delta equal under simple case folding (`utf8::simple_case_fold`: `Makefile`
// and `makefile`, `Été.txt` and `été.txt`), where the folder looks names up without regard to case
// (told by a name it lists on the way: `Makefile` reaching `makefile`), the first two of each such
// group in git's order, are named in `one_name`: no write can give the folder both.
struct FolderScan {
    FolderSeen seen;
    std::vector<std::string> differing;
    std::vector<OneFileTwoNames> two_names;
    std::vector<std::pair<std::string, std::string>> one_name;
};
tolvane::Result<FolderScan> scan_against_trees(git_repository* repo, const std::filesystem::path& root,
                                               const std::string& from, const std::string& to,
                                               const TreeDelta& delta);

// An entry a write is about to give a path of its delta (the path's spelling): the copy that goes
// in place there, or the entry renamed to that spelling, as it stands before that step (its
// device, inode, size and modification time, which a rename keeps); `known` false for a link made
// only when it is put in place. With `removal`: the write has just removed the entry at `path`.
struct PlacedEntry {
    std::string path;
    bool removal = false;
    bool known = false;
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified_s = 0, modified_ns = 0;
};

// Where and how a tree is written.
struct TreeWriteTarget {
    std::filesystem::path root;   // the folder written into
    std::filesystem::path spare;  // the stage's spare folder (`platform::WriteStage`); its journal beside it
    std::string_view during;      // "Save" or "Update", in the error texts
    bool report = false;          // home writes of the Save: retried and reported
    // When set: told of each entry before it is put in place or renamed to its spelling (a group
    // at a time), and of each removal right after it is made, so a writer that may be killed can
    // tell later which entries it made and which it took away; its failure stops the write there
    // ("Failed to write <P> on <during>: <its text>", "Failed to remove <P> on <during>: <its
    // text>").
    std::function<tolvane::Status(const std::vector<PlacedEntry>&)> before_placing = nullptr;
};

// Brings `target.root` from what `seen` recorded to the commit `to` at every path of `delta`, no
// file ever cut short: each changed path is written whole beside its place and renamed over it
// (`platform::stage_file`, `stage_link`; flushed first, a group at a time, the names of a group's
// copies that are named beside their entries listed in the stage's journal together first), with
// the folders it needs made and a file or link standing where a folder must go taken away first;
// the deleted paths are removed after every changed path is in place; a folder standing where a
// file must go is taken away last, once the removals left it holding only empty folders. Right
// before each replacement or removal the entry is checked again against `seen` (its kind, mode,
// size, inode and times; its content again when only the times or the inode moved; before a
// replacement or a removal, on a folder that does not tell upper from lower case, that the folder
// still lists it under the path's own spelling: a rename in case only is the user's edit too), and
// before each replacement its folder is reached from the top again and must be the one it was
// written into (not moved away, nothing mounted over it): an entry that changed is left as it is,
// and the write stops there. The step that then replaces or removes it proves it unchanged too
// (`platform::StagedEntry::put_in_place` with a check, `platform::take_away`: the entry is
// exchanged with its copy or moved aside, compared with `seen` where it then stands, its content
// hashed again, its folder reached from the top again, and put back when it differs, the folder
// moved or a program holds it open for writing (`FolderWriteOutcome::held_for_writing`); an entry found gone at that step, but for a new file's empty place, stops the write too),
// so an edit made at any moment after the check stops the write the same way; so does a copy that
// cannot be made, listed or put in place because its folder is gone from its place or the copy went
// with what the user removed there (the system's "No such file or directory"). An entry that already
// holds the new version is left. A file replaced keeps its permission bits and takes only the
// executable bit from `to`
// (`platform::replacing_mode`); a new file gets `to`'s mode under the umask.
// On a folder that does not tell upper from lower case: a changed path that reaches the entry of a
// deleted path under another spelling (`SeenEntry::alias`) first renames that entry to its own
// spelling (the file, and each folder on the way that `to` keeps nothing under its old spelling;
// the entries of a folder that keeps it are then reached by the folder's spelling, as a file system
// over FUSE keeps an entry for each spelling and would read a file replaced through the other one
// with its old bytes for a while), and the deleted path is then done; a deleted path of a group that folds together is removed only
// while its folder lists it under its very spelling, so the entry a written path holds is never
// removed.
FolderWriteOutcome write_tree_delta(git_repository* repo, const std::string& to, const TreeDelta& delta,
                                    const FolderSeen& seen, const TreeWriteTarget& target);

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

// Removes one deleted path (relative, git's bytes) beneath the folder: `remove` checks the entry
// again, moves it aside, checks it there and removes it (or puts it back, `Changed`); the default
// just calls it. Tests put a double here to make a removal fail, or to act right before it.
using Removal = std::function<BeneathResult()>;
using RemoveDeletedPath = BeneathResult(const std::filesystem::path& folder, std::string_view path,
                                        const Removal& remove);
extern tolvane::Hook<RemoveDeletedPath> remove_deleted_path;

// Puts one written entry in place: `place` checks the entry at `path` (relative to the folder
// written into) once more and renames its copy over it; the default just calls it. Tests put a
// double here to make a write fail, before the rename or after it.
extern tolvane::Hook<tolvane::Status(std::string_view path, const std::function<tolvane::Status()>& place)>
    place_written_entry;

// Threads that share a scan's first looks at its paths (the open, status and read of each file)
// at most, the caller's among them: each holds a walker's open folders and one file at a time, and
// takes PATHS_PER_SCAN_PART paths at least.
inline constexpr std::size_t MOST_SCAN_PARTS = 4;
inline constexpr std::size_t PATHS_PER_SCAN_PART = 1024;
// MOST_SCAN_PARTS by default; tests put 1 here to take every look on the calling thread.
extern tolvane::Hook<std::size_t()> most_scan_parts;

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
