// Merging a commit into a session worktree without git writing the worktree: the Pull's merge of
// the folder's state and the Save's fold-back of the published `main` into a kept session; and the
// same write of any commit, which the HEAD check uses to bring a HEAD behind its branch forward.
//
// Git's own merge writes the files in place, so a git the time limit (or a killed app) ended left
// a file cut short in the session, which the next Save would publish as the session's own edit.
// Here the merge is computed in the repository (`merge-tree --write-tree`, labels "HEAD" and the
// target as git's merge would write them), its unmergeable conflicts are settled with the session's
// version and text conflicts are answered before anything is written; a clean or settled merge is
// committed as an object, then written into the worktree file by file, each file whole
// (`write_tree_delta`), and only then do the index and HEAD move to it. Before the first file is
// written a note in the worktree's own repository folder names the head before the merge and the
// merge commit; a write that fails or stops is put back at once, and one a killed run left is put
// back by `undo_interrupted_merge_write`, which runs first in everything that commits the session
// or reads it for its changes: the next Pull, Save and conflict resolution, and through
// `checkpoint::put_back_unfinished_writes` (set by `put_back_before_checkpoints` when the sessions
// register their commands) every checkpoint, the change status, a discard, a restore and the
// drafts. The session then holds none of the merge's files, and nothing the merge wrote is ever
// committed later as the session's own work.
//
// Thread-safety: callers hold the session worktree's lock; every function blocks on git children,
// the object store and the file system, so they run on pool threads.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ground/result.h"
#include "sessions/conflicts.h"
#include "sessions/publish_merge.h"
#include "sessions/pull.h"
#include "tolvane_git/runner.h"

namespace sessions {

namespace session_merge {
// The session now holds the merge commit.
struct Merged {
    std::string commit;
};
// Text conflicts to resolve; nothing was written.
struct Conflicts {
    std::vector<ConflictFile> files;
};
}  // namespace session_merge
using SessionMerge = std::variant<session_merge::Merged, session_merge::Conflicts>;

// Why a merge into a session did not happen.
struct SessionMergeFailure {
    enum class Kind {
        failed,            // `error` says what failed
        would_replace,     // the worktree holds at `paths` what neither side holds; nothing written
        changed_meanwhile, // `paths` changed while the merge was written (the rest was put back), or
                           // were files of the head before that the worktree no longer holds (the
                           // agent removed or renamed them since that head took its edits: writing
                           // them would undo that); then nothing was written
    };
    Kind kind = Kind::failed;
    std::string error;
    std::vector<std::string> paths;
    bool undone = true;  // false: the session could not be put back as it was
    // Those of `paths` (`changed_meanwhile`) the write or its put-back left because a program held
    // them open for writing when it took them out of their place: nothing in them need have changed.
    std::vector<std::string> held_for_writing;
    // Whether every path of a `changed_meanwhile` failure is one a program held open for writing.
    bool only_held_for_writing() const;
};

// Merges `target` (a commit id) into the session `worktree` whose HEAD is `head_before`, the
// session being "ours": conflicts of binary, link or modify/delete shape keep the session's version,
// text conflicts come back as `Conflicts` (session side "ours", `target` as the target); otherwise
// the merge commit (parents `head_before` and `target`, `message`) is written into the worktree
// and becomes HEAD. `git` is the workspace's handle. Failure texts: the runner's and libgit2's
// texts; when the merge conflicted in a way no file shows (git's report goes to the log): "the merge
// has a conflict Tolvane can't show you in <paths> — a file on one side stands where the other side
// has a folder. Nothing was changed — rename the file or the folder, in the session or in your
// folder, and try again.", or, for a conflict git names no entry of (a renamed folder's contents),
// "… — git couldn't work out where a renamed folder's contents belong. Nothing was changed — rename
// the folder in one step, in the session or in your folder, and try again." (" in <paths>" left out
// when git names none); for files renamed on one side and deleted on the other, `unshown_conflict`'s
// text naming both names.
tolvane::Result<SessionMerge, SessionMergeFailure> merge_into_session(const tolvane_git::ProjectGit& git,
                                                                      const std::filesystem::path& worktree,
                                                                      const std::string& target,
                                                                      const std::string& head_before,
                                                                      const std::string& message);

// The merge of `target` into the session worktree's HEAD, computed in the repository with the
// worktree's own repository folder (conflict markers "HEAD" and the target); nothing is written.
struct SessionMergeTree {
    PublishMerge merge;
    StageMasks masks;                           // of `merge.records`
    std::map<std::string, ConflictBlob> blobs;  // the merged content of each conflicted path
    SettlingOutcome settling;                   // binary, link and modify/delete conflicts: the session's
};
// Errors: `open_repo`'s, `compute_publish_merge`'s and the object store's texts.
tolvane::Result<SessionMergeTree> compute_session_merge(const tolvane_git::ProjectGit& git,
                                                        const std::filesystem::path& worktree,
                                                        const std::string& target);

// The answer to a merge (of `compute_session_merge`) that conflicted in a way no file shows: "the
// merge has a conflict Tolvane can't show you in <paths> — …" as `merge_into_session` gives it, or,
// when its only such conflicts are files renamed on one side and deleted on the other (and no file
// stands where a folder does), both names and the ways out in the session: "the session renamed
// <old> to <new>, and you deleted it in your folder; git can't bring the two together. Nothing was
// changed — to keep the session's <new>, move it out of the session, Update, then put it back; to
// let your deletion stand, delete it from the session and Update again.", or for a rename in the
// folder "you renamed <old> to <new> in your folder, and the session deleted it; … — to take your
// rename, put <old> back in the session and Update again (then delete <new> from the session if you
// don't want it)." (several: "a to b and c to d", "them", "your renames", "your deletions stand";
// both kinds joined by "; "). git's report goes to the log.
std::string unshown_conflict(const PublishMerge& merge);

// A file one side of a merge renamed and the other deleted: git's "CONFLICT (rename/delete)", which
// records entries at the new name only, so no settling or text resolution completes the merge.
struct RenamedAndDeleted {
    std::string from;
    std::string to;
    bool in_folder = false;  // renamed in the folder (`main`), deleted in the session
};

// The rename-versus-delete conflicts of `merge`, whose side `session` is the session's (`Ours` in a
// merge into the session, `Theirs` in the Save's merge into `main`), when they are all of its
// conflicts that no entry shows; none otherwise (another such conflict stands, which they would not
// explain).
std::vector<RenamedAndDeleted> renamed_and_deleted(const PublishMerge& merge, SessionSide session);

// What each side did, as the Save's and the Update's refusals say it: "you renamed <old> to <new> in
// your folder, and the session deleted it", "the session renamed <old> to <new>, and you deleted it
// in your folder" (several: "a to b and c to d", "them"; both kinds joined by "; ").
std::string renamed_and_deleted_what(const std::vector<RenamedAndDeleted>& pairs);

// What `listed_renames` shows of each rename.
enum class RenameShown { both, old_name, new_name };

// "a to b and c to d" (or the old or the new names alone), of the renames of `pairs` made in the
// folder (`in_folder`) or in the session; paths shown as text (ill-formed UTF-8 as U+FFFD).
std::string listed_renames(const std::vector<RenamedAndDeleted>& pairs, bool in_folder,
                           RenameShown shown = RenameShown::both);

// Writes the commit `merge` (a merge of the session's `head_before`, which HEAD names) into the
// worktree as `merge_into_session` does: the worktree scanned against both, the note written, every
// changed file written whole beside its place and renamed over it, then the index and HEAD moved
// (`message` in the reflog); on any failure the session is put back as it was. A changed path
// whose file or link `head_before` holds and the worktree does not is never written back: the
// write stops before it starts (`changed_meanwhile`, those paths). A write that stopped before the
// index was moved has its files put back though the index can't be refreshed (a lock the agent's
// own git holds while its commit's hook runs): that is logged, not `undone` false. The put-back
// leaves the paths the write stopped at as they stand, even one an edit gave the merge's very
// version: the write never put it there.
tolvane::Result<void, SessionMergeFailure> write_merge_into_session(const tolvane_git::ProjectGit& git,
                                                                    const std::filesystem::path& worktree,
                                                                    const std::string& head_before,
                                                                    const std::string& merge,
                                                                    const std::string& message);

// Brings the session `worktree`, whose HEAD's commit is `before`, to the commit `to` as the merge
// write does (the worktree scanned against both, the note, every changed file written whole beside
// its place and renamed over it, the index made `to`'s tree), then calls `head_moved`, which makes
// HEAD name `to`. On any failure the session is put back as it was; a `head_moved` that failed
// while HEAD names `to` all the same (a git ended after it wrote the ref) counts as done. A killed
// run's note is `undo_interrupted_merge_write`'s, as a merge's is. The HEAD check's move of a
// HEAD behind its branch uses it.
tolvane::Result<void, SessionMergeFailure> write_commit_into_session(const tolvane_git::ProjectGit& git,
                                                                     const std::filesystem::path& worktree,
                                                                     const std::string& before, const std::string& to,
                                                                     const std::function<tolvane::Status()>& head_moved);

// How a failure names paths: up to 20 joined with ", ", then ", and N more".
std::string merge_listed_paths(const std::vector<std::string>& paths);

// The answer to a write stopped only at files a program holds open for writing (an agent's tool
// appending to its log: replaced, its next lines would go into a file no folder lists), put back:
// "a program has <paths> open for writing in the session, so Tolvane left it as it is and put the
// update back. Close it there and <again> to bring in the folder's changes." ("them as they are",
// "Close them"); `again` is the road's "Update again" or "apply the resolution again".
std::string held_for_writing_text(const std::vector<std::string>& paths, std::string_view again);

// Puts back what a merge write a killed run left in `worktree` (the note in the worktree's own
// folder, which must be a worktree of `git.gitdir`): unless HEAD holds the merge commit already
// (then only the note goes), every file that still holds the merge's version gets the earlier
// head's again, whether or not HEAD moved since (a checkpoint or the agent's own commit may have
// taken the merge's files); files changed since are left as they are and named in the log. The
// index follows: with HEAD still at the earlier head it becomes that head's tree again; with HEAD
// moved elsewhere, each put-back path's entry holds what the file now holds (so it never claims a
// file matches HEAD's version that it does not), and the rest stays. Then the note goes. Logs at
// warning level what it did. Fails when a note stands that it could not act on (the note then
// stays for the next call), and the caller stops with that text, since the merge's files left in
// place would be taken for the session's work: "Couldn't put back the files an interrupted update
// of '<name>' wrote: <why>. Nothing was committed — try again once the session's files can be
// written." (<why>: the write's failure, "its note can't be read", the repository's error).
tolvane::Status undo_interrupted_merge_write(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree,
                                             const std::string& name);

// Whether the worktree's own folder holds the note of an unfinished write (one small read, no
// lock: a write still at work holds one too, so a yes is a reason to take the worktree's lock and
// let `undo_interrupted_merge_write` judge).
bool merge_write_noted(const std::filesystem::path& worktree);

// Sets `checkpoint::put_back_unfinished_writes` to `undo_interrupted_merge_write` for the work tree
// a checkpoint operation is about to read (named in the log by its folder's name). Called when the
// sessions register their commands, at the application's start.
void put_back_before_checkpoints();

}  // namespace sessions
