// The Save: a session's work written back into the user's folder. `apply_save` is the
// transaction on the private repository and the folder (a fresh snapshot of the folder onto
// `main`, the session's unsaved edits committed, a tree-level merge of `main` and the session, its
// conflicts settled or handed back, the merge commit, a check that the folder holds nothing the
// write would lose, the publishing ref, the write into the folder, the written ref once the write
// is whole, the folder's index made the merge's, a compare-and-swap of `main`),
// followed by removing the session or folding `main` back into it. `save_session` is the window
// side around it: it finds the window and the session, prepares Save recording, runs the
// transaction, leaves the session or ends its chats, saves the window list and answers the UI.
//
// Failures are one text each. `apply_save`'s texts are the user's (they say what was left
// unchanged and what to do); `save_session` tags them with the origin `sessions::save_session`,
// and its own lookups and a failing leave with `sessions::save_session_inner`.
//
// Thread-safety: both block on git, the folder and locks; call them on pool threads only.
// `apply_save` takes no lock of the application state. From its integrity checks on, it holds the
// private repository's main lock and then the session worktree's lock (`main_txn_lock`, then
// `worktree_index_lock`) until it returns, and calls the checkpoint commits directly: never
// through `with_index_lock`, whose lock it already holds. `save_session` holds the window map's
// lock only to look things up and to end the session's chats, never across git work.
//
// - `save.h` and `folder_write.h`: the Save holds the main lock, then the worktree lock, from its
//   integrity checks to its end, and calls `checkpoint::create_checkpoint` directly (never
//   `take_checkpoint` or `with_index_lock`, whose fair lock is not re-entrant). The `TreeDelta`
//   from the folder's snapshot `base` to the merge commit is computed once; before anything is
//   written the pre-write check sweeps what a killed write staged (below), reads the folder without
//   following links and refuses when a changed or deleted path holds something neither `base` nor
//   the merge commit holds (files of 10 MiB or more, ignored files, edits or a changed executable
//   bit after the snapshot, unreadable entries, a FIFO), or when a deleted file grew past the
//   snapshot limit in the session; it answers what it saw at each path (kind, mode, size, inode,
//   times, the blob its content matched). The Save's delta comes from `tree_delta_entries` (`git
//   diff --raw --no-abbrev --no-renames -z`, the same paths as `tree_delta_paths`), which carries
//   each path's two modes and blob ids and the two commit ids it was made between; the check takes
//   a path's entry from there when its mode is a regular file's or none (git and libgit2 read such
//   modes alike) and reads the tree otherwise (a link's or a submodule's mode, which git also gives
//   to odd modes libgit2 reads as an executable's; a parent or a folder's contents; a delta of
//   other commits), each subtree once (the subtrees of the last path stay loaded). From 2,048 paths
//   on, the first looks (the open, status and read of each regular file and the hash of its bytes
//   as they are, no repository involved) are shared among up to 4 threads in runs of neighbouring
//   paths, each with its own walker; the comparison then takes each path's answer in the delta's
//   order, and looks again itself at whatever a first look left open (anything but a regular file
//   under 1 MiB whose bytes match an entry). It takes one status per entry beneath its open folder,
//   and lists a folder once where 16 or more of the checked paths lie (and the folder is not much
//   larger than they are): a name the listing gives as a regular file is opened at once and the
//   opened file's own status tells what it is; any other name, and one that is no longer a regular
//   file when opened, is looked at by its status, so a name listed in another case on a folder that
//   folds case is still the folder's own lookup. The write needs no git child, so no time limit can
//   cut it: each changed path's blob is written whole beside its place (`platform/write_beside.h`,
//   staged in `save-staging` of the project gitdir, flushed 64 at a time together) and put in place
//   by the step that also proves the entry it replaces is the one the check recorded (an exchange,
//   or a move aside, then a comparison: an edit at any moment after the last look stops the write
//   with the path named and the edit kept); a deleted path is moved aside, compared and only then
//   removed; folders made and a file standing where a folder goes taken away first; a file replaced
//   keeps its permission bits (a private file stays private) and takes only the executable bit from
//   the tree, a new one gets the tree's mode under the umask. Where the folder lies on another file
//   system than the private repository the copies have names beside their entries (on exFAT, vfat,
//   FUSE and network folders for the whole group and its flush): each group's names are listed in
//   `save-staging.journal` first, and every snapshot of a work tree (`snapshot_tree_with`), the
//   pre-write check, the Pull's scan and start-up (the setup, before any window, every workspace of the
//   account) sweep the journals of its stages (`checkpoint/staging_journals.h`, the names in
//   `private_folders/private_folders.h`: `save-staging`, `merge-staging`, `restore-staging`; a
//   restore's files, `discard_file`'s one file and the `.git` file of a session moved from an
//   earlier layout go through `restore-staging`), so no staged copy is ever taken for the user's
//   file; a listed name that stays (a live writer's, or one that cannot be removed) gets an
//   in-memory ignore rule on the snapshot's handle and is passed over by the check; while a journal
//   cannot be read, every name of a stage's form gets one. Paths of the delta that fold together
//   (`Readme.md` and `README.md`, `λογος` and `ΛΟΓΟΣ`: names are put in upper case, then
//   case-folded, as such folders compare by upper case and lowering keeps "ς" and "σ" apart; the
//   groups come from the delta alone, so a Save without them pays nothing), and a changed path the
//   merge keeps another spelling of beside it outside the delta (a session that brought back the
//   old name of its case-only rename: written, `todo.md` took the folder's `Todo.md` over and the
//   folder no longer listed the merge's `Todo.md`; each folder on the changed paths' way in the
//   merge's tree is read once, by its names' folded keys), are looked up in their folders'
//   listings, as a folder that does not tell case apart answers one for the other and FUSE
//   gives each spelling its own inode: a path found only under another listed spelling holds
//   nothing of its own; two changed paths equal under simple case folding (`Makefile` and
//   `makefile`, `Été.txt` and `été.txt`; not `Straße` and `STRASSE`) on a folder that looks names
//   up without regard to case (told by a name a folder on the way lists, its letters'
//   case swapped, reaching an entry) are refused before anything is written ("the session's
//   Makefile and makefile would be one file in your folder, which doesn't tell upper from lower
//   case. Nothing was written — rename one of them and try Save again."); a case-only rename
//   renames the entry (and each folder the tree keeps nothing under by its old spelling) rather
//   than writing one name and removing the other, once the paths checked before it are in place and
//   with its own write right after (so no other path's failure, a link the disk can't hold, comes
//   between the rename and the answer's account of it), and a deleted path of such a group is
//   removed only while its folder lists it under that very spelling, so the entry a written path
//   needs is never unlinked; the deleted paths are removed beneath the folder only after every
//   changed path is in place, and a folder standing where a file goes last, once it holds only
//   empty folders. Right before each rename or removal the entry is checked again against what the
//   check saw (its content hashed again when only its times or inode moved, and always on a folder
//   whose times step by a second or two, exFAT's or FAT's, where an in-place save of the same size
//   within the step reads as before; a file it replaces or removes renamed in case only since, on a
//   folder that folds case, has changed: the write by its spelling would undo the rename), and
//   once more where the step that replaces or removes it took it (its content hashed again, the
//   rename having moved its change time): one that changed is left, or put back, as the user has it
//   and the write stops, `main` stays at `base`, and the Save
//   answers with every path that changed and the files the folder already holds ("… changed in your
//   folder while the Save was writing, so Tolvane left them as you have them and stopped. …") and
//   with what the next Save will do with them: a trial of it (the changed and written paths taken
//   into the folder's index as the next snapshot takes them, committed beside `main` without moving
//   it, merged with the session, each changed path that conflicts asked `conflict_shape`) finds the
//   ones it will settle at the session's side without asking, and the answer names them ("the next
//   Save keeps the session's deletion of … and the session's version of …; copy your version
//   elsewhere first if you want to keep it."), or, when the trial cannot run, the paths the session
//   deletes. Where the folder holds a file under a spelling beside which the merge holds the
//   session's own (the user made `Z-NEW.txt` while the session added `z-new.txt`, or renamed `docs`
//   to `DOCS`), no write can give the folder both: the check refuses with both names ("the
//   session's z-new.txt and your Z-NEW.txt are one file in your folder, which doesn't tell upper
//   from lower case. Nothing was written — rename one of them and try Save again.",
//   `one_file_two_names`, looked into only for a path the check found differing), and the trial's
//   answer says the same instead of promising the edits brought together, then names what the Save
//   after the rename keeps at the session's side ("That Save keeps …"). A Save that went through
//   names what it so settled in the answer's `kept_session_side` ({path, "deletion" or "version"}).
//   A path the merge deletes though the folder changed it since the fork, and whose change the
//   merge brings nowhere (the session's rename does not hold git's merge of it), counts as the
//   session's deletion kept, in the Save's answer and in the trial's: git's merge drops such an
//   edit with no conflict when the session renamed the file and the folder already holds the
//   rename's result at its new name, as a stopped write leaves it. A write that fails for good says
//   what the folder holds too. Changed paths go in home writes of 256 and deleted ones one by one,
//   each retried on transient errors and reported to file-system telemetry (`report_home_write`).
//   Once the write is whole the folder's index is made the merge commit's tree by
//   `checkpoint::refresh_index_to` (the entries that differ from the tree the index held change,
//   every other entry keeping its file status; each written path takes the status of its file once
//   its content is checked to be the merge's), so the "Saved session: " checkpoint and the next
//   snapshot read nothing again (a plain `git read-tree` dropped every entry's status, and they
//   read and hashed the whole folder again; git's one-tree merge, `read-tree -m`, refused every
//   entry whose file the Save had written and left the whole index as it was, with a warning on
//   every Save). Only then does `main` move, by compare-and-swap, with `refs/tolvane/publishing`
//   set around the write and the refresh: a Save stopped once `main` had moved (killed, or its
//   `update-ref` ended by the time limit after writing the ref) left the index at the base, and a
//   snapshot of the listed paths then took the base's version of every other path for the folder's
//   and committed the removal of what the Save wrote. A refresh that fails (a git the user runs
//   holds the index's lock) leaves the index at the base, so `main` stays there too and the Save
//   fails ("… Save again to finish."), the folder keeping the write. From the moment the write is
//   whole until `main` has moved (or its compare-and-swap was refused), `refs/tolvane/written`
//   names the merge: a Save stopped in between (its refresh failed, or the app was killed) is
//   finished by the next commit onto `main` of the folder, the next Save's own snapshot among them
//   (`checkpoint::finish_interrupted_save`), which puts the merge onto `main` and records the
//   folder's changes since on top. Committed onto the base instead, the folder read as the user's
//   edits of it, and the next Save took the session's files there for the user's: a written file
//   the user deleted or put back came back as the session's, and a later turn that changed it again
//   conflicted with the session's own earlier version. A kill during the write leaves only the
//   publishing ref, and the next snapshot takes the folder as it stands onto the base, as before. A
//   compare-and-swap refused (a writer outside the process moved `main`) makes the index what
//   `main` names then, so the next snapshot of the listed paths commits no merge's version of a
//   path over an edit that writer committed. The session's unsaved-edits look (`git status` of the
//   worktree, `unsaved_edits_status`) runs on a thread of its own while the folder's snapshot walks
//   the folder (two walks of different trees, neither writing what the other reads), unless an
//   interrupted write into the session stands noted, whose put-back must come first; the commit of
//   what it found (`commit_uncommitted_edits` given the look) and every failure keep their place
//   after the snapshot. An edit the agent makes in the session while the snapshot runs is, as one
//   made just after the look always was, not in that commit: the fold-back's checkpoint takes it.
//   The look's answer is taken only while what a status stands on besides the files (the worktree
//   folder, its `.git` link, the session's index and HEAD, the branch HEAD names, `packed-refs`) is
//   as the look left it; a session broken, committed in or moved meanwhile is looked at again after
//   the snapshot, so its failure is that look's text and never a later step's. A Save of a second
//   or more logs where its time went (`[save-timing]`, info level; the bench seam `on_save_steps`
//   gets the same steps for every Save). A Save-and-close refuses a session holding untracked files
//   of 10 MiB or more or files its ignore rules keep out of every commit (an `.env`, a
//   `node_modules/`; OS metadata aside), since both would be deleted with the worktree, and, once
//   its edits are committed, one still holding what no commit holds (untracked files the snapshot
//   left out, a nested repository's `.git`); a failed fold-back of `main` into a kept session is
//   undone and logged, and the Save still answers published.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ground/result.h"
#include "lib/hook.h"
#include "sessions/context.h"
#include "sessions/integrity/report.h"
#include "sessions/pull.h"

namespace tolvane {
struct AppState;
}

namespace sessions {

// A conflict the Save settled without asking by keeping the session's side over the folder's:
// the session's deletion of a file the folder changed, or the session's version of a file that
// cannot be merged as text (binary or a link on a side) or that the folder deleted.
struct KeptSessionSide {
    enum class Kept { deletion, version };
    std::string path{};  // git's bytes
    Kept kept = Kept::version;
    bool operator==(const KeptSessionSide&) const = default;
};

// What a Save that did not fail ended with.
namespace save_outcome {
// The Save went through. `base`: the commit `main` held after the Save's folder snapshot.
// `published`: the merge commit `main` now names; absent when `main` already held the session's
// work. `kept_session_side`: the conflicts it settled by keeping the session's side, in path
// order. A fold-back into a kept session that failed after publishing still ends here (logged).
struct Saved {
    std::string base{};
    std::optional<std::string> published{};
    std::vector<KeptSessionSide> kept_session_side{};
    bool operator==(const Saved&) const = default;
};
// Text conflicts for the user; nothing was written into the folder and `main` did not move.
struct Conflicted {
    std::vector<ConflictFile> files{};
    bool operator==(const Conflicted&) const = default;
};
}  // namespace save_outcome
using SaveOutcome = std::variant<save_outcome::Saved, save_outcome::Conflicted>;

// The Save transaction of the session `target` (`target.home` is the folder it writes into), with
// the session's `baseline_pending` flag. A failed Save is the error text, which says where it
// stopped; before the publishing ref is set nothing has been written into the folder.
//
// Refusals before any lock: a pending baseline ("Couldn't save '<name>' yet: ..."), a blocking
// "head_on_branch" integrity entry (the repository-only run, no fork point). With `delete_session`
// a session holding untracked files of 10 MiB or more is refused before anything is written
// ("Couldn't save and close session '<name>': it holds files of 10 MB or more ..."), and so is one
// holding files its ignore rules keep out of every commit, which removing the worktree would
// delete ("Couldn't save and close session '<name>': it holds files its ignore rules keep out of
// every commit, which closing would delete: <up to 20 paths, an ignored folder once, then ", and N
// more">. Nothing was written — move them out of the session folder, or save without closing the
// session."; OS metadata does not count). Then `main`'s lock (`refs/heads/main.lock`) is judged
// as the sweep judges a lock a write met (`tolvane_git::sweep_lock_if_orphaned`), before the
// Save's own look at the session runs (a live git in the session worktree, which the sweep would
// take for the lock's possible owner): a lock no live process may own goes ("Removed orphaned
// <lock> left by a killed process"); one a live process may own (a git in its hook or editor, in
// a session worktree or on the private repository) stops the Save before anything is written
// ("Couldn't save session '<name>': <lock> is held by <name> (pid <pid>), which is still running:
// Tolvane left it in place, try again once it has finished. Nothing was written into your
// folder."). A snapshot that failed while that lock stands (left as it walked) has it judged so
// again once the look has ended, and runs once more when it went. After the
// merge commit, the folder is checked path by path before anything is written (the paths git
// would write must be safe, and every entry the write would replace or remove must be held by
// `base` or the merge commit with that content). A fold-back into a kept session that fails is
// put back by the merge write itself (`merge_into_session`) and logged at warning level; the Save
// still ends Saved.
//
// A write that stopped because files changed in the folder meanwhile answers "Couldn't save
// session '<name>': <paths> changed in your folder while the Save was writing, so Tolvane left
// them as you have them and stopped. <what the folder holds now> Your session is unchanged — "
// and then what the next Save will do with those paths, found by settling them as it will (the
// folder's present state of them against the session): "Save again to bring your edits and the
// session's work together." when it keeps none at the session's side; otherwise "the next Save
// keeps the session's deletion of <paths> and the session's version of <paths>; copy your version
// elsewhere first if you want to keep it." ("versions", "them" for more than one path), followed by
// " Save again to bring your other edits and the session's work together." when some of the paths
// are left for that. Should that trial fail, the paths the session deletes are named as deletions.
// When every such path was left because a program holds it open for writing (its next lines would
// have gone into a file no folder lists), and the next Save keeps none at the session's side:
// "Couldn't save session '<name>': a program has <paths> open for writing in your folder, so
// Tolvane left it as it is and stopped. <what the folder holds now> Your session is unchanged —
// close it there and Save again." ("them as they are", "close them").
//
// A whole write whose record in the folder's index fails (its lock held by another git) leaves
// `main` at the base: "Couldn't save session '<name>': Tolvane couldn't record the write in the
// workspace's index: <error>. <what the folder holds now> Your session is unchanged — Save again
// to finish." The written ref (`checkpoint::WRITTEN_MERGE_REF`) then still names the merge, as it
// does after a Save killed once its write was whole and before `main` moved: the next commit onto
// `main` (the next Save's own snapshot among them) finishes the Save, putting the merge onto
// `main` before it records the folder's changes since (`checkpoint::finish_interrupted_save`).
//
// A move of `main` refused on its lock, which a live process that may own it took after the Save
// judged it: "Couldn't publish session '<name>': <lock> is held by <name> (pid <pid>), which is
// still running: Tolvane left it in place, try again once it has finished. <what the folder holds
// now> Your session is unchanged — Save again to finish."
tolvane::Result<SaveOutcome> apply_save(const sessions::integrity::SessionTarget& target, bool delete_session,
                                        bool baseline_pending);

// Test seam: called right after the Save's folder snapshot, with both locks held, so a test can
// change the folder behind the snapshot's back. Default: does nothing.
extern tolvane::Hook<void(const sessions::integrity::SessionTarget& target)> after_save_snapshot;

// Test seam: called once the folder holds the Save's whole merge and the written ref names it,
// before the folder's index and `main` follow, so a test can stop the Save there as a kill would.
// Default: does nothing.
extern tolvane::Hook<void(const sessions::integrity::SessionTarget& target)> after_whole_write;

// Bench seam: called at the end of every Save that went through, whatever it took, with the steps
// and their times as the "[save-timing]" line lists them. Default: does nothing.
extern tolvane::Hook<void(const std::string& steps)> on_save_steps;

// The UI's answer to `save_session`.
struct ApplySessionResult {
    // Where the window's chat now stands; none for a Conflicted Save.
    std::optional<SessionContext> context{};
    // The session was removed (the command's `deleteSession`); false for a Conflicted Save.
    bool session_deleted = false;
    // The text conflicts of a Conflicted Save; none otherwise.
    std::optional<std::vector<ConflictFile>> conflict{};
    // What a Save that went through settled by keeping the session's side over the folder's.
    std::vector<KeptSessionSide> kept_session_side{};
};

// `context` (null when absent), `session_deleted`, `conflict` (null, or the conflict list as the
// Pull's answer writes it), `kept_session_side` (an array, empty when nothing was settled so, of
// {"path": the path as text, "kept": "deletion" or "version"}), in this order.
nlohmann::ordered_json to_json(const ApplySessionResult& result);

// A merge git recorded with a conflicted path beneath another (a folder renamed on one side carried
// a folder's files to where the other side has a file, which git reports in no message) is refused
// before anything is settled or written, as the Pull refuses it: "Couldn't save session '<name>':
// the merge has a conflict Tolvane can't show you in <paths> — …" (`merge_write.h`, `unshown_conflict`).
// A merge whose only conflicts without an entry are files renamed on one side and deleted on the
// other (git's "CONFLICT (rename/delete)"; a case-only rename in the folder of a file the session
// deleted, a stopped Save's leftover, is one) is refused with both names, nothing written:
// "Couldn't save session '<name>': you renamed <old> to <new> in your folder, and the session
// deleted it; git can't bring the two together. Nothing was written — to keep your <new>, move it
// out of the folder, Save, then put it back; to let the session delete it, delete it from your
// folder and Save again.", or for a rename in the session "… the session renamed <old> to <new>,
// and you deleted it in your folder; … — to take the session's rename, put <old> back in your
// folder and Save again (then delete <new> if you don't want it)." (several: "a to b and c to d",
// "them"; both kinds joined by "; "). Any other conflict without an entry: "… the merge has a
// conflict Tolvane can't show you — git couldn't work out where a renamed folder's contents
// belong. Your folder is unchanged. Update the session first, or rename the folder in one step."
// The Save command's body for the window `label`. Errors, tagged "[rs:sessions::save_session_inner] ":
// "Window not found", "No working directory", "Session not found" (before the Save, and again when
// a kept session is looked up after it), a failing leave; tagged "[rs:sessions::save_session] ":
// every failure of `apply_save`. A Conflicted Save changes nothing in the window.
tolvane::Result<ApplySessionResult> save_session(tolvane::AppState& app, const std::string& label,
                                                 const std::string& session_id, bool delete_session);

}  // namespace sessions
