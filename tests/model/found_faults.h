// The faults the model trials found, each kept as the shortest sequence that showed it (a table
// row: its name, the kind of folder, the operations one a line, the draws that must land, the way
// the app is driven). Each runs as a CTest test of its
// own (`tolvane_model_trials --found <name>`) and must hold since its mend.
//
// Thread-safety: constant data.
//
// What they found and what was mended: a discard over a file an agent turned into a folder recorded
// the present state, then failed with the system's "Is a directory"; a Pull's merge that met a file
// where the other side has a folder answered git's merge-tree report instead of words; a conflict
// resolution's merge of that shape answered git's report too, or asked for a resolution of git's
// moved-aside name ("guide.md~HEAD", which the Pull showed as a conflict) — a merge git reports a
// file-against-folder conflict in is now refused before anything is settled or asked for, in words
// about the user's own path; a Save of a session holding symbolic links into a folder whose disk
// holds none (exFAT answers ENOSYS, FAT EPERM) said "Save again once the folder can be written to",
// which never comes true there — it now names every link and the way out (remove the links, or save
// into a folder on another disk), and the link's failure is not tried again; a restore in a session
// removed an untracked file whose name git refuses to record (".git."), though no snapshot held a
// copy of it — it now removes only untracked files the tree it has just recorded holds, and keeps
// the rest with a warning (row `restore_keeps_an_untracked_name_git_refuses`, once CI's seed
// 648764). The trials once counted an agent's edit made while a restore recorded the session, which
// its "Before restore"
// holds, as lost when the restore replaced it; a restore replacing what it recorded is what it is
// for (row `restore_replaces_an_edit_it_recorded`); but an edit made after that record, at the
// moment the restore wrote the file, was overwritten with no copy anywhere — the restore now checks
// each file against its record right before it writes it (row
// `restore_meets_an_edit_after_its_record`, at the restore's own hook), and each file or link it
// removes
// against it too: one that changed since (a dev server's log written during the restore, one that
// kept changing while the snapshot read it and kept its older entry) is kept with a warning instead
// of being removed with the only copy of its newest bytes. An app killed while a git of its own
// held the index's lock (or a ref's) left it, and every later turn's checkpoint failed "the index
// is locked" (a Save, "cannot lock ref") — the restarted app, a child forked from the driver, took
// the time the driver loaded the library for its own start and so every lock for one of its own; a
// forked child is now a run of its own (`platform::run_started_at`), the runner sweeps too, and a
// write that meets an orphaned lock sweeps it and tries once more (`tolvane_git/stale_locks`). A
// discard whose "Before discard" walk had taken the file in before an agent wrote it removed or
// wrote over that edit, which no commit held — it now checks the file against what it recorded and
// refuses, leaving the edit as it is; a Save that stopped at a link the caseless folder can't hold
// had already given a file the session's spelling, and answered that the folder no longer holds the
// old one and every other file is as it was. A Save that stopped because the user edited a file the
// session renamed (its new name already written) was followed by a Save whose merge — git's, clean
// — dropped that edit unnamed: git drops the edit of a renamed file when the folder already holds
// the rename's result at the new name. The Save now names every path its merge deletes though the
// folder changed it since the fork and the merge carries the change nowhere, as the session's
// deletion kept (so does its trial of the next Save, in the stopped Save's answer). The trials
// themselves were wrong once: a Save of a session restored to a checkpoint `main` holds makes no
// merge, and they took for its merge the one a Save killed before publishing had made of the same
// `main` (found unwritten and unpublished); the Save's merge is now one of the session's head as
// the step found it or of a commit of the step. So was CI's run through the program, once in ten: a
// Save stopped once its write was whole (the kill at its first write landing later, as the poll
// sees an open only some time after it), a resolution that merged the base into the session, then a
// Save whose snapshot put the stopped Save's merge onto `main` first and merged the session onto
// it; the trials found no merge for the line it wrote, then, judging by one of the two common
// ancestors that left, called the folder's version lost. A Save's merge now stands on `main` as its
// own snapshot left it, the finished merge included, and a version is carried when it is against
// any common ancestor (row `save_onto_the_merge_a_stopped_save_wrote`, stopped at
// `sessions::after_whole_write`). Twice more: a user's edit
// the next Save brought in at the name the session renamed the file to was taken for lost when a
// stopped write had already put that name in the folder (the merge's files at names the session
// made are looked at too); and a discard of a file whose folder is gone from the session answers
// "Failed to write …: open tmp: No such file or directory" (the folder is not made anew), which the
// trials did not know (now known, and checked: the session lacks the folder). A session discard
// killed while git removed its worktree left the folder without its `.git` file (or without some of
// its files) and the session in the record, so a restart listed it and the next operation failed
// "not a git repository" or committed deletions no actor made; a creation killed in `worktree add`
// left a registration `git fsck` calls "detached HEAD points at nothing" — both are now noted and
// finished at start-up (`sessions/session_changes.h`; row
// `discard_killed_in_its_worktree_removal`). A file that grew, or was removed, after the snapshot's
// comparison read its status and before it hashed the file failed the whole snapshot ("error
// reading file for hashing"; a removal passed for the work tree gone), and so a Save, a restore,
// and a closing Save's new session, which then started without a look at the folder and refused
// every Save ("hasn't been able to read your workspace folder since this session was created"); the
// comparison now runs again (rows `snapshot_over_a_file_changed_under_its_hash`, at
// `checkpoint::on_compare_path`, and
// `closing_save_over_a_file_grown_under_the_new_sessions_snapshot`). And the trials were wrong five
// times more (an edit at a folder a walk offers whole, a nested repository's "vendor/lib/", is now
// made at the folder's own name, not recorded under doubled slashes): a user's removal of a file
// the session changed, made after the Save's snapshot, gives way to the session's version, which
// the Save's write finds nothing there to lose to (the outcome the settlement of a deletion against
// a change gives; taken in by the snapshot, the merge settles it and names it); an answer naming a
// case-only rename by its new spelling names the entry; an edit in place of a file that keeps
// growing is followed by the grower's lines, and may be recorded so. A user's in-place save of the
// same size as the Save came to write the file, on
// exFAT, whose times step by a second or two, read with the status the Save's check had seen, and
// the Save wrote over it; the write's last look (`still_as_seen`) now reads the bytes again on a
// folder whose times step so (row `save_over_an_edit_of_the_same_size_at_the_write`). A file the
// user removed from a repository nested in the folder stayed in every later snapshot (the backfill
// only added); its entry now leaves the index (row
// `snapshot_after_a_file_of_a_nested_repository_is_removed`). The trials were wrong twice more: a
// discard of the folder's file whose folder the user renamed after the discard's last look acts
// through the folder it opened, wherever it went, which leaves the folder as the discard first and
// the rename after it would (row `discard_through_a_folder_renamed_after_its_last_look`). An
// agent's rename onto the very name and bytes a stopped write into its session had put there was
// taken back by that write's put-back, which judged files by their bytes, the source written back
// under its old name; the trials once accepted that, but the rename is the agent's edit: the write
// now lists each entry it makes and each removal, and its put-back undoes only those (rows
// `resolution_put_back_takes_an_agents_rename_onto_its_own_copy`,
// `save_put_back_takes_an_agents_case_rename_onto_its_own_copy`). A Save's removal of a file the
// session deleted, by the session's spelling, took away the file the user had just renamed in case
// only on a folder that folds case; it now stops there, naming it (row
// `save_removal_meets_a_case_rename_of_the_file`). And the trials took the HEAD check for one that
// always brings HEAD back to its branch's tip, where a HEAD ahead of the tip (checkpoints made on a
// HEAD the agent's git had put on `main`) moves the branch forward instead, and found no merge for
// the Save's write (row `save_of_checkpoints_made_where_the_agents_git_had_put_head`). On a folder
// that folds case a restore wrote the checkpoint's docs/deep/more.md into the user's "Docs", and the
// trials, looking the checkpoint up under the folder's spelling only, found nothing there (row
// `restore_writes_into_the_folders_own_spelling`). And the trials took a user's removal of a file a
// killed Save had written, which no record of the folder held, for a version of the user's the
// next Save settled unnamed; the merge's own bytes written back are the session's change (row
// `save_after_a_killed_case_rename_writes_back_its_leftover_the_user_renamed_away`).
#pragma once

#include <string>
#include <vector>

#include "model/sequence.h"

namespace model_trials {

struct FoundFault {
    std::string name;      // the test's name, e.g. "pull_killed_then_turn"
    FolderKind kind;       // the kind of folder it ran on
    std::string what;      // what went wrong, and what was mended
    std::string sequence;  // the operations, one a line (sequence.h's text)
    // The draws that show the fault, each of which must land ("<step> kill <hook>", "<step> during
    // <hook>", "after" for a moment by time, "<step> down": `Outcome::landed`): a row whose draw no
    // longer lands shows nothing.
    std::vector<std::string> draws;
    // In-process, or through the trials' build of the program (a fault found there).
    Mode mode = Mode::in_process;
};

const std::vector<FoundFault>& found_faults();
const FoundFault* find_found_fault(const std::string& name);

}  // namespace model_trials
