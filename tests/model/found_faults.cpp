/*
 * Holds a table of operation sequences that once showed a fault in the app or a wrong judgement by
 * the trials, and finds a row in it by name. A row joins a folder kind and an account of the fault
 * to the steps as text, plus the draws that have to land for the run to meet its scene again. The
 * table is built once and shared read-only, and the lookup hands out pointers into it rather than
 * copies. Nothing here runs or parses a sequence: a caller takes the row's text, kind and landings
 * and does that itself.
 */
#include "model/found_faults.h"

namespace model_trials {

// Returns the one table, built on the first call and kept until the program ends, so a reference
// to it, or a pointer to one of its rows, stays good for the rest of the run. Being local to the
// function, it is ready even for a caller that runs during another file's static initialization,
// where a global vector might not be built yet. It is const because its callers share it: a run
// that needs to change a sequence, as a reduction does, has to work on its own copy of the steps.
const std::vector<FoundFault>& found_faults() {
    // Rows are filled by position: name, folder kind, account, steps, landings, then a mode where
    // a row sets one. Steps stand one to a line and count from 0, and landings name them by that
    // number: with three steps before "save 0 | during remove_deleted_path 1 ...", its landing is
    // "3 during remove_deleted_path". Adding or removing an earlier step therefore means
    // renumbering the landings. An empty list asks for no landing, which suits a draw that goes by
    // time and may miss. The first step follows the raw string's opening bracket directly, and a
    // bracket followed by a double quote inside a step would end the string early.
    static const std::vector<FoundFault> faults = {
        {"discard_over_a_folder", FolderKind::plain,
         "A discard of a checkpoint's change to a file an agent later turned into a folder answered the system's "
         "\"Is a directory\" after recording the present state; it now refuses first, naming the folder.",
         R"(agent 1 to-folder "logo.png" #b74d41
agent 0 set-line "notes.txt" line 2 #a4c081
agent 1 set-line "docs/deep/more.md" line 1 #83bf55
save 0
discard-file 0 pick 7
)", {}},
        {"discard_under_a_folder_turned_back_into_a_file", FolderKind::caseless,
         "A discard of a checkpoint's change to logo.png/inside.txt in a session where an agent had turned the "
         "folder logo.png back into a file answered the system's \"Failed to inspect logo.png/inside.txt: Not a "
         "directory\"; it now refuses first, naming the file that stands where the folder was.",
         R"(agent 1 to-folder "logo.png" #a80dea
discard-file 0 pick 15
agent 1 to-file "logo.png" #64a1f1
discard-file 1 pick 2
)", {}},
        {"pull_file_where_a_folder_is", FolderKind::plain,
         "A Pull whose merge met a file on one side where the other side had a folder answered git's own "
         "merge-tree report; it now says what stands in the way in the user's words, with nothing changed.",
         R"(agent 1 to-folder "docs/guide.md" #661944
user set-line "docs/guide.md" line 10 #9a3f7
snapshot
pull 1
)", {}},
        {"resolution_file_where_a_folder_is", FolderKind::plain,
         "A conflict resolution whose merge met a file on one side where the other side had a folder answered "
         "git's own merge-tree report (or asked for a resolution of git's moved-aside name); it now says what "
         "stands in the way in the user's words, with nothing changed.",
         R"(create
agent 0 to-folder "notes.txt" #3e06a
agent 1 write "notes.txt" #cd21de
save 1
resolve 0 pick 11
)", {}},
        {"restore_replaces_an_edit_it_recorded", FolderKind::plain,
         "An agent's edit made while a restore recorded the session's present state, and recorded in its "
         "\"Before restore\", was then replaced by the restored checkpoint's version, as a restore does; the trials "
         "called it lost. Only an edit no commit of the operation holds is lost.",
         R"(agent 0 append "docs/guide.md" #e09928
restore 1 pick 10 | during on_walk_path 1 agent 1 set-line "README.md" line 5 #523d86 @
)", {"1 during on_walk_path"}},
        {"restore_meets_an_edit_after_its_record", FolderKind::plain,
         "An agent's edit made after a restore recorded the session's present state, at the moment the restore "
         "wrote that file, was overwritten with no copy anywhere; the restore now checks each file against its "
         "record right before it writes it, keeps the edit, puts back what it had already restored and says so.",
         R"(agent 0 append "docs/guide.md" #e09928
agent 0 set-line "README.md" line 3 #8f8695
restore 0 pick 10 | during on_restore_write 2 agent 0 set-line "notes.txt" line 5 #523d86 @
)", {"2 during on_restore_write"}},
        {"restore_keeps_an_untracked_name_git_refuses", FolderKind::plain,
         "A restore in a session removed an untracked file whose name git refuses to record (GIT~1), which no "
         "snapshot held, so nothing kept its bytes; it now removes only untracked files the state it has just "
         "recorded holds, and keeps the rest with a warning. Drawn by CI's seed 648764, kept as that sequence up to "
         "the restore.",
         R"(save 0
turn 0
agent 0 rename "src/util.h" to "moved.txt" #e7a6df
user set-line "src/util.h" line 9 #4cc9c8
save 0
save 0
turn 0
snapshot
agent 1 link-inside "src/link-b" #f9db3d
pull 0
agent 1 refused-name "GIT~1" #4fb728
agent 1 append "logo.png" #2a9fb0
agent 0 set-line "src/util.h" line 7 #9a9249
snapshot
user set-line "src/util.h" line 4 #45dcaa
turn 1
user grow "src/growing.txt" #d2ea7
save 0
restore 0 pick 8
)", {}},
        {"save_removal_meets_an_edit_past_its_last_check", FolderKind::plain,
         "The session removed todo.md; as the Save came to remove it from the folder, past its last check of it, "
         "the user saved todo.md again: the removal took the user's file away with no copy anywhere, the Save "
         "answered Saved with no conflict, and the trials called it held (an allowance for the removal's race). "
         "A removal now moves the entry aside, compares it there, and puts it back when it changed.",
         R"(agent 0 set-line "notes.txt" line 2 #111
agent 0 remove "todo.md" #333
turn 0
save 0 | during remove_deleted_path 1 user write "todo.md" #222 @
snapshot
)", {"3 during remove_deleted_path"}},
        {"save_replacement_meets_an_edit_past_its_last_check", FolderKind::plain,
         "As the Save came to put the session's notes.txt in place, past its last check of it, the user "
         "appended to notes.txt: a plain rename over the entry would lose the append with no copy anywhere. "
         "The replacement exchanges the copy with the entry, compares what it took out, and puts it back.",
         R"(agent 0 set-line "notes.txt" line 2 #111
turn 0
save 0 | during past_last_check 1 user append "notes.txt" #222 @
snapshot
)", {"2 during past_last_check"}},
        {"save_replacement_meets_an_edit_past_its_last_check_moved_aside", FolderKind::caseless,
         "The same on a folder that cannot exchange two entries: the entry is moved aside, compared there, and "
         "put back under its name when it is not what the last check saw.",
         R"(agent 0 set-line "notes.txt" line 2 #111
turn 0
save 0 | during past_last_check 1 user append "notes.txt" #222 @
snapshot
)", {"2 during past_last_check"}},
        {"restore_keeps_an_edit_of_a_file_it_does_not_change", FolderKind::plain,
         "An agent's append to README.md, a file the restore does not change, made when the restore wrote its first "
         "file, was put back to the restored checkpoint's README.md by the restore's last forced checkout, with no "
         "copy anywhere; the trials saw README.md as it was before and called it held. The restore now leaves a "
         "path it does not change alone, and the next turn records the edit.",
         R"(agent 0 write "notes.txt" #a1
agent 0 write "todo.md" #a2
turn 0
agent 0 write "notes.txt" #a3
agent 0 write "todo.md" #a4
turn 0
restore 0 pick 1 | during on_restore_write 1 agent 0 append "README.md" #a5
turn 0
)", {"6 during on_restore_write"}},
        {"restore_keeps_an_edit_of_a_file_it_does_not_change_at_its_last_write", FolderKind::plain,
         "The same append made when the restore wrote its second and last file.",
         R"(agent 0 write "notes.txt" #a1
agent 0 write "todo.md" #a2
turn 0
agent 0 write "notes.txt" #a3
agent 0 write "todo.md" #a4
turn 0
restore 0 pick 1 | during on_restore_write 2 agent 0 append "README.md" #a5
turn 0
)", {"6 during on_restore_write"}},
        {"restore_keeps_an_edit_of_a_file_it_does_not_change_through_the_program", FolderKind::plain,
         "The same append through the trials' build of the program, stopped at the restore's first write.",
         R"(agent 0 write "notes.txt" #a1
agent 0 write "todo.md" #a2
turn 0
agent 0 write "notes.txt" #a3
agent 0 write "todo.md" #a4
turn 0
restore 0 pick 1 | during on_restore_write 1 agent 0 append "README.md" #a5
turn 0
)", {"6 during on_restore_write"}, Mode::program},
        {"discard_over_an_edit_after_its_recording", FolderKind::caseless,
         "A discard whose \"Before discard\" walk had taken the file in before an agent wrote it removed or wrote "
         "over that edit, which no commit held; it now checks the file against what it recorded and refuses, "
         "leaving the edit as it is.",
         R"(agent 0 append "logo.png" #a1c0de
discard-file 0 pick 1 | during on_walk_path 1 agent 0 set-line "README.md" line 13 #70ea01
)", {"1 during on_walk_path"}},
        {"save_stopped_after_a_case_only_rename", FolderKind::caseless,
         "A Save that stopped at a link the folder can't hold had already given a file the session's spelling "
         "(\"src/util.h\" to \"src/Util.h\"), and its answer said the folder no longer holds src/util.h and every "
         "other file is as it was; the rename now comes only after what was checked before it is in place, with its "
         "own write right after.",
         R"(agent 0 case-rename "src/util.h" #fcbc52
agent 0 link-inside "link-a" #e8e6d4
save 0
)", {}},
        {"save_after_restore_to_a_snapshot", FolderKind::plain,
         "A Save of a session restored to a checkpoint `main` holds makes no merge; the trials took the merge a "
         "Save stopped before publishing had made of the same `main` for its own and found it unwritten and "
         "unpublished. Only a merge of the session's head as the step found it, or of a commit of the step, is "
         "the Save's.",
         R"(agent 1 case-rename "notes.txt" #e995d2
save 1
save 0
agent 1 binary "logo.png" #bcfa1b
save 0
agent 1 binary "run.sh" #e19717
discard-file 1 pick 11
agent 1 append "docs/guide.md" #28085
save 1 | kill at remove_deleted_path 1
restore 1 pick 8
save 1
)", {"8 kill remove_deleted_path"}},
        {"edit_of_a_renamed_file_during_the_write", FolderKind::plain,
         "The user edited a file the session renamed while a Save wrote the new name: the Save stopped, and the "
         "next Save's merge (git's, clean) deleted the user's edit with no word in its answer; it is now named as "
         "the session's deletion kept, by the next Save and by the answer of the Save that stopped.",
         R"(agent 1 rename "notes.txt" to "src/moved.c" #ba9214
save 0 | during place_written_entry 1 user write "notes.txt" #c370f7
save 1
)", {"1 during place_written_entry"}},
        {"rename_written_beside_the_old_name", FolderKind::plain,
         "A Save whose write stopped left the session's rename of the user's edited run.sh written beside it; the "
         "next Save brought the edit in at the new name, and the trials, which looked for it only at names the "
         "folder lacked, took it for lost. A name the session made that the folder holds too is looked at.",
         R"(user append "run.sh" #fa2f61
agent 1 rename "notes.txt" to "src/moved.c" #ba9214
agent 1 rename "run.sh" to "src/moved.c" #a6123a
save 0 | during place_written_entry 1 user write "notes.txt" #c370f7
save 1
)", {"3 during place_written_entry"}},
        {"discard_into_a_folder_gone", FolderKind::plain,
         "A discard of a checkpoint's deletion of docs/guide.md in a session whose docs folder is gone answers "
         "that it could not write the file (the folder is not made anew); the trials did not know the text.",
         R"(user remove "docs/guide.md" #e627e9
user set-line "src/extra.c" line 5 #7da661
discard-session 0
discard-file 1 pick 13
save 1
restore 1 pick 1
agent 1 append "README.md" #7e3fa7
pull 1 | kill at place_written_entry 1
discard-file 1 pick 2
)", {"7 kill place_written_entry"}},
        {"lock_left_by_a_killed_save", FolderKind::plain,
         "A Save killed while a git held a lock of the private repository left it, and the app started again "
         "kept it (a forked app took the driver's start for its own), so the next Save could not move main. "
         "The kill's moment is a share of the time a Save takes (it was 160 ms once, which a faster Save no longer "
         "meets): the sequence meets a git holding the lock on some runs, and the kill lands on every one.",
         R"(agent 0 write "new.txt" #947a4b
save 0 | kill after 40%
agent 0 write "todo.md" #6fd56d
save 0
)", {"1 kill after"}},
        {"closing_save_of_the_last_session_over_a_growing_file", FolderKind::plain,
         "A closing Save of the window's last session, while a file of the folder kept growing, left main on the "
         "new session's snapshot of the folder (its fork point), on the Save's own checkpoint, on its merge; the "
         "trials accepted only the merge or one commit on it and called the Save unpublished. The new session's "
         "snapshot is accepted when it differs from its parent only where the folder changed during the Save.",
         R"(user remove "run.sh" #3044d7
user set-line "README.md" line 1 #a22cee
agent 1 set-line "docs/guide.md" line 3 #d8997a
user grow "src/growing.txt" #1f27af
save-close 0
)", {}},
        {"save_merges_an_edit_its_snapshot_took_in", FolderKind::plain,
         "A user's edit made while the Save's snapshot walked the folder, before it read that file, was taken in "
         "by the snapshot, and the Save's merge carried it with the session's change; the trials called the edit "
         "lost because the folder no longer held it as made. An edit the snapshot holds is the folder's version "
         "the merge starts from.",
         R"(agent 1 append "src/util.h" #f57381
user exec-on "src/util.h" #6969c4
save 1 | during on_walk_path 1 user set-line "src/util.h" line 1 #3d9111 @
)", {"2 during on_walk_path"}},
        {"save_settles_a_binary_the_user_renamed", FolderKind::plain,
         "The user edited and renamed a binary (\"logo.png\" to \"Notes.txt\") while the session wrote the old "
         "name; git met the conflict at the new name and the Save settled it by keeping the session's version "
         "there, naming it in its answer; the trials looked for the session's version only at the new name, "
         "which the session does not have, and called the user's file lost.",
         R"(user set-line "logo.png" line 4 #9707af
user rename "logo.png" to "Notes.txt" #c6b1fd
agent 0 write "logo.png" #d5eb26
save 0
)", {}},
        {"save_settles_a_binary_the_session_renamed_onto_a_user_file", FolderKind::plain,
         "The session renamed a file the user had made binary, to a name where the user's own file then stood "
         "(an edit made while the first Save wrote it); git met the conflict at the new name, its session side "
         "being the user's binary carried through the rename, and the Save kept that side there, naming it; the "
         "trials looked only for the session's own blob and called the user's file lost.",
         R"(user binary "todo.md" #7c7e50
agent 1 rename "todo.md" to "docs/renamed.md" #dd12fa
agent 1 binary "docs/guide.md" #35d65a
save 1 | during place_written_entry 2 user set-line "src/util.h" line 0 #399d81 @
save 0
)", {"3 during place_written_entry"}},
        {"save_settles_a_rename_onto_a_name_the_user_took", FolderKind::caseless,
         "The session renamed a file the user had made binary (\"todo.md\" to \"moved.txt\") and the user "
         "renamed another file to that name; the Save kept git's session side there (the user's binary carried "
         "through the rename) and named it; the trials called the user's file lost.",
         R"(user binary "todo.md" #7d9f7f
agent 0 rename "todo.md" to "moved.txt" #5a010d
user rename "logo.png" to "moved.txt" #225c66
save 0
)", {}},
        {"snapshot_over_a_file_changed_under_its_hash", FolderKind::caseless,
         "A file that grew, or was removed, after the snapshot's comparison read its status and before it hashed "
         "the file (a log written to, a user's edit) failed the whole snapshot, and so the Save (\"Couldn't read "
         "your workspace folder to save safely: error reading file for hashing\") and a restore; a removal even "
         "passed for the work tree gone. The comparison now runs again: the removal is a deletion, the grown file "
         "is read whole.",
         R"(user set-line "README.md" line 2 #11aa01
snapshot | during on_compare_path 1 user append "README.md" #11aa02 @
user set-line "notes.txt" line 3 #11aa03
save 0 | during on_compare_path 2 user remove "notes.txt" #11aa04 @
)", {"1 during on_compare_path", "3 during on_compare_path"}},
        {"snapshot_over_a_file_growing_under_every_hash", FolderKind::caseless,
         "A file the user's program kept growing, whose index entry held no size (recorded while it grew), was "
         "hashed by every one of the snapshot's comparisons and grew under each hash, so the tries ran out and the "
         "Save failed (\"Couldn't read your workspace folder to save safely: error reading file for hashing\"). "
         "The file now keeps its last recorded entry, with a warning, and the snapshot stands. The growth goes by "
         "time: the sequence meets it on most runs, not all.",
         R"(user grow "growing.txt" #10fc66
agent 0 rename "todo.md" to "docs/renamed.md" #b40e90
snapshot
user append "notes.txt" #9c90dc
user append "docs/deep/more.md" #74e06d
save 1
user grow "growing.txt" #ecec2a
save 0
)", {}},
        {"save_records_the_name_a_removed_open_file_is_kept_under", FolderKind::caseless,
         "The user removed src/main.c while it was held open, during a Save; exfat-fuse kept the file under a "
         "name of its own (\".fuse_hidden\" and hexadecimal digits) until it closed, and the Save's \"Saved "
         "session: \" checkpoint recorded src/.fuse_hidden… as a file of the folder. Such names are the file "
         "system's: snapshots leave them out as junk.",
         R"(user grow "src/growing.txt" #d35f07
save 0 | during on_walk_path 1 user remove "src/main.c" #57c233 @
)", {"1 during on_walk_path"}},
        {"pull_keeps_an_edit_in_the_folder_it_made_of_a_file", FolderKind::caseless,
         "A Pull whose merge turned the session's src/util.h into a folder met the agent's new file inside it "
         "(src/util.h/inside.txt, written as the Pull came to write it); the Pull stopped, put the rest back and "
         "kept the agent's file, and with it the folder, so src/util.h stayed gone (HEAD holds it); the trials "
         "called the file's absence a write not put back. A file whose place a kept edit took is explained.",
         R"(agent 0 to-folder "src/util.h" #9ad70
agent 1 exec-on "README.md" #43104d
create
user append "logo.png" #e21cf
save-close 0
pull 1 | during place_written_entry 3 agent 1 write "src/util.h" #b694dd @
)", {"5 during place_written_entry"}},
        {"closing_save_over_a_file_grown_under_the_new_sessions_snapshot", FolderKind::caseless,
         "A file that grew while the new session of a closing Save (the window's last) snapshotted the folder "
         "failed that snapshot, so the session started without a look at the folder and its first Save answered "
         "\"Couldn't save 'Session two' yet: Tolvane hasn't been able to read your workspace folder since this "
         "session was created\"; the snapshot now compares again and reads the grown file whole.",
         R"(save-close 0
user set-line "README.md" line 2 #22bb01
save-close 0 | during on_compare_path 30 user append "README.md" #22bb02 @
user set-line "README.md" line 4 #22bb03
save 0
)", {"2 during on_compare_path"}},
        {"save_over_a_removal_of_a_file_the_session_changed", FolderKind::caseless,
         "The user removed todo.md, which the session changed, while the Save committed the session's edits (after "
         "its snapshot of the folder); the Save's write found nothing there to lose and wrote the session's "
         "version, the settlement of a deletion against a change (the session's side kept); the trials "
         "called the removal lost. A removal taken in by the snapshot is the merge's to settle, and named.",
         R"(turn 0
agent 1 binary "logo.png" #33cc01
user append "new.txt" #33cc02
user set-line "docs/deep/more.md" line 11 #33cc03
agent 1 set-line "todo.md" line 11 #33cc04
save 0 | during on_walk_path 3 user remove "notes.txt" #33cc05 @
)", {"5 during on_walk_path"}},
        {"save_of_both_names_of_a_case_only_rename", FolderKind::caseless,
         "A session renamed todo.md to Todo.md, was saved, then had todo.md brought back by a discard; its next "
         "Save's merge held both names, one entry on a folder that folds case, and the Save wrote todo.md over the "
         "folder's Todo.md and answered Saved, the folder no longer listing the merge's Todo.md (the trials once "
         "took the two names for one entry and let it pass). The check before the write now finds the other "
         "spelling the merge keeps and refuses, naming both.",
         R"(agent 0 set-line "docs/deep/more.md" line 13 #b5c942
agent 1 case-rename "todo.md" #8c42f8
agent 0 append "src/util.h" #23c02d
save 0
discard-file 1 pick 3
save 0
)", {}},
        {"save_stopped_by_a_link_names_a_case_only_rename_by_its_new_spelling", FolderKind::caseless,
         "A Save stopped by a link the folder's disk can't hold had written the session's case-only rename "
         "(todo.md to Todo.md) and named it as Todo.md; the folder no longer lists todo.md, and the trials asked "
         "the answer to name that spelling too. With the session holding both spellings (a discard brought todo.md "
         "back), the check before the write now refuses first, naming both.",
         R"(agent 0 case-rename "todo.md" #554a7c
resolve 1 pick 12
agent 0 link-dangling "src/link-b" #638d15
discard-file 0 pick 12
save 1
)", {}},
        {"save_records_an_edit_of_a_growing_file_and_its_growth", FolderKind::slow,
         "The user edited a file in place while it kept growing (the edit at the Save's first walked path, the "
         "growing file), so the grower's lines went on after the edit; the Save's snapshot recorded the file as "
         "read, and the trials, allowing only a prefix of the growth, called it a version no actor wrote.",
         R"(user set-line "todo.md" line 13 #6df732
user grow "src/growing.txt" #373ce7
save 1 | during on_walk_path 1 user set-line "src/main.c" line 5 #48ee11 @
)", {"2 during on_walk_path"}},
        {"save_over_an_edit_of_the_same_size_at_the_write", FolderKind::caseless,
         "The user saved run.sh again in place, with as many bytes, as the Save came to write the session's "
         "version there; exFAT keeps times to the second or two, so the file read with the status the Save's "
         "check had seen and the Save wrote over the edit, which no commit held. On such a disk the Save's last "
         "look now reads the file's bytes again, and the edit stops the Save.",
         R"(user write "run.sh" #3dc091
agent 1 binary "run.sh" #d8d37c
agent 0 set-line "docs/deep/more.md" line 1 #30df64
save 0 | during place_written_entry 2 user write "README.md" #5353d2 @
)", {"3 during place_written_entry"}},
        {"removal_of_a_nested_repository_the_walk_offered", FolderKind::caseless,
         "An agent's removal at the path a turn's walk offered, a nested repository (\"vendor/lib/\", offered "
         "whole with a slash at the end), took the folder and its files away; the trials recorded the removal "
         "under names with a doubled slash and called the files' absence a change the turn made.",
         R"(agent 1 nested-repo "vendor/lib" #e19ee5
agent 1 exec-on "docs/guide.md" #a2323d
turn 0 | during on_walk_path 2 agent 0 remove "src/link-b" #a48797 @
)", {"2 during on_walk_path"}},
        {"discard_killed_in_its_worktree_removal", FolderKind::caseless,
         "A session discard killed while git removed its worktree left the folder without its .git file (or "
         "without some of its files) and the session still in the window's record, so a restart listed it and "
         "the next operation on it failed \"not a git repository\" (or a turn committed deletions no actor made). "
         "A discard and a creation are now noted before their first git step, and the start finishes a noted one: "
         "the session whole and listed, or gone with its worktree, branch and record.",
         R"(agent 0 nested-repo "vendor/lib" #4b094
discard-session 1 | kill after 3ms
resolve 1 pick 15 | git 424ms slow from 6 for 633ms
)", {"1 kill after"}},
        {"pull_again_after_a_cut_pull_in_the_same_second", FolderKind::slow,
         "A Pull cut while it wrote was put back at the restart, and the next Pull, in the same second, made the "
         "very same merge commit and wrote it whole; the trials took an older merge onto the same head (a "
         "clean resolution's, from before a restore took the session back) for the Pull's and called the "
         "session's files a cut write not put back. The merge a step's session or `main` stands on now comes "
         "first among merges the step did not make new. It shows only when both Pulls fall in one second. The "
         "resolution's kill after 50 ms lands only when the resolution takes longer (it made its merge either "
         "way), so the row does not ask it to land.",
         R"(user rename "run.sh" to "src/moved.c" #d3eab5
snapshot pick 3
resolve 1 pick 14 | kill after 50ms
restore 0 pick 7
snapshot pick 11
pull 0 | kill at place_written_entry 1
turn 0 | git 290ms slow from 2 for 107ms
pull 0
)", {"5 kill place_written_entry"}},
        {"save_onto_the_merge_a_stopped_save_wrote", FolderKind::plain,
         "A Save stopped once its write into the folder was whole, before `main` moved; a resolution then merged "
         "`main` as it stood (that Save's base) into the session, and the agent appended a line to docs/guide.md. "
         "The next Save's snapshot put the stopped Save's merge onto `main` first, as every commit onto `main` "
         "does, and the Save merged the session onto it and wrote the agent's line. The trials looked for the "
         "Save's merge only on `main` as the step found it or on a snapshot of the step, and called the line a "
         "change no merge brought; judging the write against one of the two common ancestors the session's "
         "merge of the base left, they called the folder's version lost. Through the program (CI's seed 1) it "
         "showed when the kill at the Save's first write landed once the write was whole.",
         R"(user set-line "docs/guide.md" line 12 #b6331b
agent 0 append "todo.md" #d755d6
save 0 | kill at after_whole_write 1
resolve 0 pick 3
agent 0 append "docs/guide.md" #f1de1f
save 0
)", {"2 kill after_whole_write"}},
        {"resolution_in_a_worktree_the_agent_put_on_main", FolderKind::plain,
         "The agent's own git put its worktree on `main` (`git checkout main`) and made a file there; a conflict "
         "resolution committed the session's edits onto `main`, so the folder's history recorded a file the folder "
         "never held, which the next Save's snapshot then recorded as deleted. The resolution now runs the Pull's "
         "HEAD check first and refuses, committing nothing.",
         R"(agent 0 git-checkout "." #c9a362
agent 0 set-line "src/extra.c" line 6 #82b007
resolve 0 pick 9
save 0
)", {}},
        {"save_refuses_a_case_only_rename_the_folder_cannot_hold", FolderKind::caseless,
         "A session renamed todo.md to Todo.md and changed it; its Save into a folder that doesn't tell upper from "
         "lower case, which lists todo.md, refuses before writing anything, naming both spellings. The trials did "
         "not know the refusal and called it an unknown answer (every caseless failure of a 200-sequence run).",
         R"(agent 0 case-rename "todo.md" #c1
agent 1 set-line "todo.md" line 3 #c2
save 1
)", {}},
        {"save_refuses_a_session_spelling_after_the_users_case_only_rename", FolderKind::caseless,
         "The user renamed notes.txt to Notes.txt and a Save brought the rename into the session's base; the agent "
         "then changed notes.txt in a session that still spells it so, and the next Save refuses, naming the "
         "session's notes.txt and the user's Notes.txt. The trials did not know the refusal.",
         R"(user case-rename "notes.txt" #c3
save 1
agent 0 append "notes.txt" #c4
save 0
)", {}},
        {"discard_in_the_folder_over_an_edit_at_its_write", FolderKind::plain,
         "A discard of README.md in the user's folder met the user's save of README.md at the moment it wrote the "
         "earlier version back, past its check against what it had recorded, and renamed its copy over the edit, "
         "which no commit held. The write now looks at the file once more right before the rename (and before a "
         "removal), and refuses, leaving the edit.",
         R"(user append "README.md" #d1
snapshot
discard-file folder pick 0 | during on_discard_write 1 user binary "README.md" #d2 @
)", {"2 during on_discard_write"}},
        {"discard_in_the_folder_over_an_edit_at_its_write_through_the_program", FolderKind::plain,
         "The same through the trials' build of the program, stopped at the discard's write.",
         R"(user append "README.md" #d1
snapshot
discard-file folder pick 0 | during on_discard_write 1 user binary "README.md" #d2 @
)", {"2 during on_discard_write"}, Mode::program},
        {"discard_in_the_folder_over_an_edit_past_its_last_look", FolderKind::plain,
         "The discard's write back looked at README.md once more and then renamed its copy over it; the user's "
         "save right after that look was lost with no copy. The rename now exchanges the copy with the file (or "
         "moves the file aside) and proves what it took out still holds what the discard recorded, putting an "
         "edit back under its name.",
         R"(user append "README.md" #e1
snapshot
discard-file folder pick 0 | during past_last_check 1 user binary "README.md" #e2 @
)", {"2 during past_last_check"}},
        {"restore_over_an_edit_past_its_last_look", FolderKind::plain,
         "The restore's file-by-file write checked notes.txt against its record and then renamed its copy over it; "
         "the agent's append right after that check was lost with no copy. The rename now proves what it took "
         "out, and an edit stops the restore, which puts back what it had written.",
         R"(agent 0 write "notes.txt" #a1
turn 0
agent 0 write "notes.txt" #a3
turn 0
restore 0 pick 1 | during past_last_check 1 agent 0 append "README.md" #a5 @
turn 0
)", {"4 during past_last_check"}},
        {"restore_over_an_edit_past_its_last_look_through_the_program", FolderKind::plain,
         "The same through the trials' build of the program, stopped right after the restore's last look.",
         R"(agent 0 write "notes.txt" #a1
turn 0
agent 0 write "notes.txt" #a3
turn 0
restore 0 pick 1 | during past_last_check 1 agent 0 append "README.md" #a5 @
turn 0
)", {"4 during past_last_check"}, Mode::program},
        {"restore_of_a_session_the_agent_put_on_main", FolderKind::plain,
         "The agent's own git put its worktree on `main` (`git checkout main`) with nothing to record; a restore of "
         "the session then moved `main` itself back to an older checkpoint of the folder. The restore (and the "
         "discard, which wrote its file and then could not record it there) now refuses such a worktree first.",
         R"(user write "todo.md" #b0
snapshot
agent 0 write "notes.txt" #b1
turn 0
agent 0 git-checkout "." #b2
restore 0 pick 1
snapshot
)", {}},
        {"save_merges_an_agents_edit_its_session_commit_took_in", FolderKind::plain,
         "An agent's edit of notes.txt made right after the Save's snapshot of the folder was taken into the Save's "
         "own \"Session changes\" commit, and the merge with the user's line 10 stood in the session afterwards; "
         "the trials called the edit lost because the session's file was not the edit's bytes alone. An edit a "
         "commit of the step took in, which the merge in the session starts from, is kept (found through the "
         "program, seed 750008).",
         R"(user set-line "notes.txt" line 10 #8b1cf5
turn 0
agent 1 set-line "README.md" line 9 #ca975a
save 1 | during after_save_snapshot 1 agent 1 set-line "notes.txt" line 3 #44caae
)", {"3 during after_save_snapshot"}},
        {"agents_commit_on_main_refused_as_a_snapshot_moves_main", FolderKind::plain,
         "The agent's own git put its worktree on `main` and ran `git commit -a` with a hook that ran while a "
         "snapshot of the folder moved `main`; git's own check of the ref refused the commit (\"cannot lock ref "
         "'HEAD'\"), the agent's files left as they stood, and the trials called the agent's git failed by the app.",
         R"(user to-folder "notes.txt" #12206a
agent 0 git-checkout "." #e34f1d
agent 1 git-commit "." #c1aa7e
snapshot pick 1
)", {}},
        {"a_gitignore_an_agent_made_a_link_is_recorded_as_it_stands", FolderKind::caseless,
         "An agent made .gitignore a link while a Save's snapshot compared the session; the commit records the "
         "link as it stands, and the trials took git fsck's warning about that content (gitignoreSymlink) for "
         "damage to the repository.",
         R"(agent 0 append "src/extra.c" #6a81ac
save 1
save 0 | during on_compare_path 14 agent 0 link-inside "src/link-b" #fbfbe0 @
)", {"2 during on_compare_path"}},
        {"save_settles_a_file_the_user_made_a_link_at_its_own_name", FolderKind::plain,
         "The session changed todo.md; the user turned it into a link while the turn walked the session. git "
         "records such a conflict of two kinds of entry by moving one side aside to \"todo.md~<side>\": the "
         "Save settled both names, took the user's link away, wrote the session's file under git's moved-aside "
         "name and named neither. It now settles the path itself with the session's version, names it, and "
         "drops the moved-aside name.",
         R"(agent 0 set-line "todo.md" line 2 #7528f
turn 0 | during on_walk_path 1 user link-inside "src/link-b" #ef6406 @
save-close 0
)", {"1 during on_walk_path"}},
        {"discard_in_the_folder_keeps_an_executable_bit_set_at_its_write", FolderKind::plain,
         "The user made notes.txt executable as the discard of it in the folder came to write the earlier "
         "version back, past its \"Before discard\" recording; the discard's check compared the bytes only and "
         "took the file away, the bit in no commit. The check (and the restore's) now compares the executable "
         "bit too where the folder keeps it, and refuses.",
         R"(discard-file folder pick 13 | during on_discard_write 1 user exec-on "docs/deep/more.md" #2ea368 @
)", {"0 during on_discard_write"}},
        {"restore_keeps_an_executable_bit_set_after_its_record", FolderKind::plain,
         "The agent made README.md executable while the restore's recording compared the session, past that "
         "path; the restore, whose check compared bytes only, wrote README.md back without the bit, which no "
         "commit held. It now stops at the edit, as at any other.",
         R"(restore 1 pick 14 | during on_compare_path 2 agent 0 exec-on "src/extra.c" #cc28e0 @
)", {"0 during on_compare_path"}},
        {"agents_own_commit_onto_main_during_a_discard", FolderKind::plain,
         "The agent's own git put its worktree on `main` and committed there with a hook that ran while a discard "
         "of the session ran (and was refused, the worktree off its branch); `main` moved to the agent's commit, "
         "and the trials blamed the discard for moving the folder's branch.",
         R"(agent 1 git-checkout "." #c66c57
agent 1 exec-on "notes.txt" #5f1e5c
agent 0 git-commit "." #585adf
discard-file 0 pick 14
)", {}},
        {"snapshot_after_the_agents_own_commit_onto_main", FolderKind::plain,
         "The agent's own git put its worktree on `main` and committed a file there the folder never held (with "
         "a split index); the next snapshot of the folder recorded the folder as it is, without that file, and "
         "the trials called it a deletion no actor made. The agent's file stays in its commit and its worktree.",
         R"(agent 0 git-checkout "." #2d91f5
agent 1 append "docs/deep/more.md" #24e865
agent 1 git-split "." #ca9028
create
)", {}},
        {"save_merges_an_agents_edit_that_left_the_file_as_head_holds_it", FolderKind::plain,
         "An agent's removal of an executable bit notes.txt did not have, made while the Save walked the "
         "session, left the file as the session's HEAD holds it; the fold-back's merge with the user's line 2 "
         "stood in the session, and the trials called the edit lost because the file was not its bytes alone. Such "
         "a change to the mode a file already has is now no edit at all (it does not apply), so the row is a "
         "sequence that holds, with nothing to land.",
         R"(user set-line "notes.txt" line 2 #ff8faa
save 1 | during on_walk_path 1 agent 1 exec-off "notes.txt" #c4a8ae
)", {}},
        {"restore_stopped_by_an_edit_puts_back_a_folder_it_replaced", FolderKind::plain,
         "The agent had turned run.sh into a folder; a restore to a checkpoint holding run.sh as a file replaced "
         "the folder with it, then met the agent's removal of docs/guide.md and put back what it had written: the "
         "put-back read the record's folder as a file and failed with libgit2's \"the requested type does not "
         "match the type in the ODB\", the folder's file gone from the worktree. It now takes the written file "
         "away and brings the folder's files back by their own records.",
         R"(agent 1 append "README.md" #ff5133
agent 0 link-outside "src/link-b" #edf9b9
snapshot pick 8 | during on_compare_path 8 agent 1 to-folder "run.sh" #d0300f @
turn 1 | during on_walk_path 1 agent 0 set-line "src/util.h" line 13 #3a3d11
agent 1 set-line "docs/guide.md" line 3 #30ba04
restore 1 pick 13 | during on_restore_write 6 agent 0 remove "docs/guide.md" #c26710
)", {"2 during on_compare_path", "5 during on_restore_write"}},
        {"restore_stopped_by_an_edit_puts_back_a_folder_a_save_brought_in", FolderKind::plain,
         "The same put-back of a folder (docs/guide.md, which the user had turned into one and a Save brought into "
         "the session), the restore stopped at an agent's edit made while it recorded the session.",
         R"(user to-folder "docs/guide.md" #58b54
save 1
restore 0 pick 5 | during on_compare_path 7 agent 1 set-line "docs/deep/more.md" line 3 #d36a01 @
)", {"2 during on_compare_path"}},
        {"restore_over_a_removal_past_its_last_look", FolderKind::plain,
         "The agent removed todo.md right after the restore's last look at it; the restore's rename then put the "
         "checkpoint's todo.md where nothing stood. The removed version is in the \"Before restore\" the restore "
         "recorded, as a removal after a Save's snapshot gives way to the session's version; the trials called "
         "the removal lost.",
         R"(save 0 | kill at after_save_snapshot 1 | down agent 0 append "src/extra.c" #8252d9 @ | during on_compare_path 2 agent 0 to-folder "src/util.h" #839df
agent 0 set-line "docs/deep/more.md" line 7 #64fe5c
restore 1 pick 14 | during past_last_check 4 agent 1 remove "src/extra.c" #e5a7c @
)", {"0 kill after_save_snapshot", "2 during past_last_check"}},
        {"fold_back_over_a_folder_the_agent_moved", FolderKind::plain,
         "The agent renamed the folder src to src-moved while a Save wrote the user's folder, after the Save had "
         "committed the session's edits; the fold-back of main into the kept session then found nothing at "
         "src/main.c and wrote main's version there, making src anew: the rename became a copy, and the next "
         "Save would have published both. The fold-back now stops at a file the session's head holds and the "
         "worktree no longer does, writes nothing, and the Save logs that it could not fold back.",
         R"(pull 1 | during after 15ms user remove "new.txt" #b3269b | git 325ms slow from 6 for 361ms
resolve 0 pick 13 | during after 12ms user set-line "src/main.c" line 4 #6f0e9a
agent 0 append "src/main.c" #50e8a3
agent 0 set-line "logo.png" line 3 #aa85a3
save 1 | during taken_out_of_place 2 agent 1 folder-rename "src" to "src-moved" #7aff0e @
)", {"4 during taken_out_of_place"}},
        {"fold_back_over_a_removal_past_its_last_look", FolderKind::plain,
         "The agent removed src/main.c right after the fold-back's last look at it; the exchange then found "
         "nothing there and the copy of main's version was renamed into the empty place, undoing the removal. "
         "An entry checked and gone at the step that replaces it now stops the write, which puts back what it "
         "wrote and leaves the place empty.",
         R"(pull 1 | during after 15ms user remove "new.txt" #b3269b | git 325ms slow from 6 for 361ms
resolve 0 pick 13 | during after 12ms user set-line "src/main.c" line 4 #6f0e9a
agent 0 append "src/main.c" #50e8a3
agent 0 set-line "logo.png" line 3 #aa85a3
save 1 | during past_last_check 3 agent 1 remove "src/main.c" #7aff0e
)", {"4 during past_last_check"}},
        {"fold_back_into_a_folder_moved_past_its_last_look", FolderKind::plain,
         "The agent renamed src to src-moved right after the fold-back's last look at src/main.c; the exchange "
         "went on in the moved folder and replaced the agent's src-moved/main.c with main's version. The step "
         "that replaces now reaches the file's folder from the top again and puts the entry back when the "
         "folder moved.",
         R"(pull 1 | during after 15ms user remove "new.txt" #b3269b | git 325ms slow from 6 for 361ms
resolve 0 pick 13 | during after 12ms user set-line "src/main.c" line 4 #6f0e9a
agent 0 append "src/main.c" #50e8a3
agent 0 set-line "logo.png" line 3 #aa85a3
save 1 | during past_last_check 3 agent 1 folder-rename "src" to "src-moved" #7aff0e
)", {"4 during past_last_check"}},
        {"folder_rename_takes_a_copy_named_beside_along", FolderKind::slow,
         "The user renamed src to src-moved right after the Save's last look at src/main.c, on a folder where the "
         "Save names its copy beside the entry: the copy moved along, and the Save, stopping, took it away. The "
         "trials had recorded the copy as a file of the user's and called it lost; a copy the app names beside "
         "an entry is the app's.",
         R"(pull 1 | during after 15ms user remove "new.txt" #b3269b | git 325ms slow from 6 for 361ms
resolve 0 pick 13 | during after 12ms user set-line "src/main.c" line 4 #6f0e9a
agent 0 append "src/main.c" #50e8a3
agent 0 set-line "logo.png" line 3 #aa85a3
save 1 | during past_last_check 2 user folder-rename "src" to "src-moved" #7aff0e
)", {"4 during past_last_check"}},
        {"save_meets_a_split_index_a_live_git_is_writing", FolderKind::plain,
         "The agent's git split the session's index and its `git commit -a` held the index's lock while its hook "
         "ran; the Save, which could not make the index whole, answered libgit2's \"unsupported mandatory "
         "extension: 'link'\". It now stops before writing anything, naming the lock and the git that holds it.",
         R"(agent 1 write "todo.md" #a1
agent 1 git-split "." #a2
agent 1 write "notes.txt" #a3
agent 1 git-commit "." #a4
save 1
)", {}},
        {"snapshot_of_listed_paths_after_finishing_a_killed_save", FolderKind::plain,
         "A Save killed once its write was whole (the session's link src/link-b in the folder), then the user put "
         "the link back as `main` had it; a snapshot of the paths where the folder differed from `main` finished "
         "the Save first, moving `main` onto its merge, and looked only at the listed paths: `main` kept the "
         "session's link while the folder held the user's. The paths the finished merge changed are now looked at "
         "too.",
         R"(user link-inside "src/link-b" #ea989
agent 1 link-outside "src/link-b" #1a56fe
save-close 1 | kill at after_whole_write 1
user link-inside "src/link-b" #f0a185
snapshot pick 1
)", {"2 kill after_whole_write"}},
        {"sweep_after_a_killed_discard_never_undoes_a_later_removal", FolderKind::plain,
         "A discard of the session's docs/guide.md, killed once it had taken the file aside; while the app was "
         "down the agent's set-line through src/link-b made docs/guide.md anew, and the first sweeps left the file "
         "aside; the Save's merge then deleted docs/guide.md (the user had renamed it), and the next sweep put the "
         "discarded version back over that deletion, which the session then committed. A sweep that once found "
         "something else at the name now leaves the entry aside for good.",
         R"(save 0 | during after_save_snapshot 1 agent 0 append "docs/guide.md" #581fbc
discard-file 0 pick 13 | kill after 9ms | down agent 0 set-line "src/link-b" line 10 #335860 @
user rename "docs/guide.md" to "Notes.txt" #499ec6
save 1
)", {"0 during after_save_snapshot", "1 down"}},
        {"discard_over_an_edit_that_left_the_file_as_head_holds_it", FolderKind::plain,
         "An agent's removal of an executable bit logo.png did not have, made right after the discard's last look "
         "at the file, left it as the session's HEAD holds it; the discard, finding nothing to record first (no "
         "\"Before discard\"), removed the file as its checkpoint's parent has it, and the trials called the edit "
         "lost. HEAD is the record the discard checked the file against: the edit is in that commit. Such a change "
         "to the mode a file already has is now no edit at all (it does not apply), so the row is a sequence that "
         "holds, with nothing to land.",
         R"(user set-line "logo.png" line 1 #dc1e36
create
discard-file 1 pick 14 | during past_last_check 1 agent 1 exec-off "README.md" #35707d @
)", {}},
        {"restore_over_a_removal_head_holds", FolderKind::plain,
         "The agent removed README.md right after the restore's last look at it, in a session whose present state "
         "HEAD held (no \"Before restore\" made); the restore put the checkpoint's README.md where nothing stood. "
         "The removed version is in HEAD, which the restore checked against; the trials called the removal lost.",
         R"(agent 1 write "README.md" #c517aa
save 0
discard-file 0 pick 0
restore 0 pick 1 | during past_last_check 1 agent 0 remove "src/util.h" #4b3a75 @
)", {"3 during past_last_check"}},
        {"closing_save_of_a_session_the_agent_put_on_main", FolderKind::plain,
         "The agent's own git put the session's worktree on `main`; the closing Save put HEAD back on the "
         "session's branch, merged its tip into `main` and removed the session. Gone, the session showed no "
         "registration to tell it was put back, and the trials looked for a merge of `main` itself, found none, and "
         "called the folder's todo.md changed by a Save that made no merge.",
         R"(save 1 | kill at after_save_snapshot 1 | down agent 0 write "src/extra.c" #825ba4 @
resolve 0 pick 5
agent 1 git-checkout "." #b92d09
save-close 0
)", {"0 kill after_save_snapshot", "0 down"}},
        {"snapshot_after_a_file_of_a_nested_repository_is_removed", FolderKind::plain,
         "The user removed vendor/lib/lib.c, a file of a repository nested in the folder; every later snapshot "
         "still held it (the whole walk leaves a nested repository's paths to the backfill, which only added), so "
         "`main` held a file the folder no longer had, and a restore to it or a session made from it brought the "
         "file back. An entry below a nested repository whose file is gone now leaves the index.",
         R"(user nested-repo "vendor/lib" #663b2
snapshot
user remove "vendor/lib/lib.c" #1a2b3c
snapshot
)", {}},
        {"snapshot_after_a_file_of_a_nested_repository_is_renamed_while_the_app_is_down", FolderKind::plain,
         "The same, drawn (seed 711465): the user renamed vendor/lib/lib.c away while the app was down after a "
         "Pull killed as it wrote that file into the session; the next snapshot kept the old name.",
         R"(user nested-repo "vendor/lib" #663b2
save 0 | kill at place_written_entry 1 | during after 49ms user set-line "README.md" line 4 #bd8460
agent 1 binary "README.md" #d3e003
pull 1 | kill at place_written_entry 1 | down user rename "docs/deep/more.md" to "docs/renamed.md" #8c3f28 @
snapshot pick 6
)", {"3 kill place_written_entry", "3 down"}},
        {"agents_commit_on_main_from_a_worktree_main_moved_under", FolderKind::plain,
         "The agent's own git put its worktree on `main`; the folder's snapshot (for a new session) then moved "
         "`main` on to hold the user's new docs/deep/more.md, and the agent's `git commit -a` there recorded its "
         "worktree, which never held the file: the commit deletes it from `main`. The trials called that a "
         "deletion no actor made; it is the agent's git recording its worktree, and the user's file stays in the "
         "folder and in the snapshot the commit stands on.",
         R"(user set-line "docs/deep/more.md" line 8 #5db6bd
agent 0 git-checkout "." #5e1613
create
agent 0 git-commit "." #4df1f5
save 0 | kill at place_written_entry 1
)", {}},
        {"resolution_stopped_by_an_edit_while_the_agents_git_holds_the_index", FolderKind::plain,
         "A conflict resolution's write into the session met the agent's append to src/util.h while the agent's "
         "own `git commit -a` (its hook still running) held the session's index lock: the resolution put its files "
         "back, then failed to refresh the index it had never moved, and answered that the attempt couldn't be "
         "undone (seed 712798, two replays in three). The put-back no longer fails on an index the update never "
         "wrote; the answer says the update was put back and the edit kept.",
         R"(agent 0 set-line "logo.png" line 0 #1618bc
user set-line "src/util.h" line 12 #ecddc0
pull 1 | git 223ms slow from 2 for 229ms
snapshot pick 1
snapshot pick 10
agent 1 git-commit "." #f92221
agent 0 git-reset "." #e4b77d
resolve 1 pick 1 | during past_last_check 1 agent 1 append "new.txt" #b93382 @
)", {"7 during past_last_check"}},
        {"save_settles_a_file_the_user_renamed_that_the_session_made_a_link", FolderKind::plain,
         "The user renamed docs/deep to docs/deep-moved; the session had turned docs/deep/more.md into a link. "
         "git takes the link for a removal and a new link, so the Save kept the session's removal of the renamed "
         "docs/deep-moved/more.md (named in kept_session_side, the user's version in its snapshot) and the link "
         "at the old name; the trials wanted the old name named too (seed 760199).",
         R"(turn 1 | kill after 1ms | down user write "docs/deep/more.md" #9ea548 @
save 0 | during after_save_snapshot 1 user set-line "README.md" line 10 #67662c @
user folder-rename "docs/deep" to "docs/deep-moved" #603ff4
turn 0 | during on_compare_path 5 agent 0 link-inside "link-a" #894200 @
save 0
)", {"3 during on_compare_path"}},
        {"closing_save_whose_git_turned_slow_leaves_its_branches_noted", FolderKind::plain,
         "A closing Save whose git turned slow past its time limit removed the session's worktree but not its "
         "branch, and the new session it made when none was left got its branch but no worktree; the end of "
         "that creation took git's failed look at the branch for \"gone\" and forgot its note, so nothing would "
         "ever take the branch out (seed 713518). A look git could not answer now keeps the note, and the next "
         "start finishes both; the trials wait for that start where a note stands.",
         R"(agent 0 exec-off "todo.md" #9dde73
restore 1 pick 10
agent 1 to-folder "logo.png" #abbc0a
agent 1 set-line "new.txt" line 3 #20d171
user nested-repo "vendor/lib" #53fa08
discard-file folder pick 9
agent 0 to-file "src/util.h" #e557f0
user exec-off "src/main.c" #e1e118
user case-rename "docs/guide.md" #88953b
pull 0 | during place_written_entry 1 agent 1 write "docs/deep/more.md" #55e73a @
agent 0 set-line "new.txt" line 2 #fcf6a0
agent 1 set-line "docs/deep/more.md" line 2 #59ff9b
agent 1 set-line "docs/guide.md" line 8 #75473b
agent 0 set-line "src/util.h" line 9 #de4867
resolve 0 pick 15
user case-rename "todo.md" #289e04
save 0
agent 0 rename "docs/deep/more.md" to "Notes.txt" #d4f958
user grow "src/growing.txt" #458a14
create | kill at on_compare_path 7 | during after 30ms agent 0 binary "docs/guide.md" #300a62
discard-session 0
turn 1 | during on_compare_path 3 user rename "docs/guide.md" to "Notes.txt" #2eed0f @
user grow "src/growing.txt" #35519
turn 0 | kill at on_compare_path 5
turn 1
save 0
user stale-lock "packed-refs.lock" line 4 #ae95cc
save-close 1 | git 224ms slow from 3 for 331ms
)", {}},
        {"nested_repository_the_agents_git_committed_as_a_link", FolderKind::plain,
         "The agent made a repository at vendor/lib and committed it with its own git add -A (a split index): git "
         "recorded a submodule link to a commit only the nested repository holds. The checkpoint kept the link "
         "(the session's status was clean, so the Save took none), the Save merged it into main and wrote an "
         "empty vendor/lib/ into the folder: lib.c was in no commit and not in the folder. The snapshot now takes "
         "the nested repository's files in the link's place, and the Save commits them.",
         R"(agent 0 nested-repo "vendor/lib" #99115d
agent 0 git-split "." #1a1474
save 1
)", {}},
        {"restore_of_the_folder_after_a_case_only_rename_of_a_file", FolderKind::caseless,
         "The user renamed logo.png to Logo.png in case only; a restore of the folder took the new spelling for a "
         "file of the user's own, kept it out of what it tracks, refused as if logo.png had changed while it wrote, "
         "and its put-back gave the file the old spelling again while the answer said nothing was changed. The "
         "spelling is now the tracked file's: recorded first, then written back as the checkpoint has it.",
         R"(user case-rename "logo.png" #bb430a
restore folder pick 2
)", {}},
        {"restore_of_the_folder_after_a_case_only_rename_of_a_folder", FolderKind::caseless,
         "The user renamed src to Src in case only; a restore of the folder failed \"writing src/main.c: No such "
         "file or directory\": it took Src/ for the user's own files, and once it had emptied the folder the "
         "kernel still answered for the spelling src as a folder that stood there. It now records Src/ as the "
         "tracked folder, takes it away by that record and makes src again.",
         R"(user folder-rename "src" to "Src" #1b60f4
save 1
restore folder pick 3
)", {}},
        {"restore_of_the_folder_meets_a_case_only_rename_after_its_record", FolderKind::caseless,
         "The user renamed notes.txt to Notes.txt in case only while a restore of the folder recorded it; the "
         "record held notes.txt, and the restore's last look at notes.txt found the same bytes there (the folder "
         "looks names up without regard to case) and wrote the file back as notes.txt, so the rename was in no "
         "file and no commit. The last look now asks the folder's listing for the name's spelling and stops the "
         "restore, keeping Notes.txt.",
         R"(restore folder pick 2 | during on_compare_path 3 user case-rename "notes.txt" #88df55
)", {"0 during on_compare_path"}},
        {"discard_in_the_folder_meets_a_case_only_rename_before_its_removal", FolderKind::caseless,
         "The user renamed run.sh to Run.sh in case only right before a discard of the folder removed it (the "
         "checkpoint had added it); the discard's look found the recorded bytes under the old name, removed the "
         "file and answered a \"Reverted run.sh\", so the rename was in no file and no commit. The discard now asks "
         "the folder's listing for the name's spelling right before it writes or removes the file, and refuses, "
         "leaving Run.sh.",
         R"(discard-file folder pick 14 | during on_discard_write 1 user case-rename "src/util.h" #8303eb @
)", {"0 during on_discard_write"}},
        {"restore_killed_past_its_record_keeps_the_files_it_took_in", FolderKind::plain,
         "The user took .gitignore away, so debug.log was no longer ignored; a restore of the folder to a "
         "checkpoint holding .gitignore recorded debug.log, had written .gitignore back when it was killed, and "
         "had already written an index without debug.log (the user's untracked files, which a restore keeps): "
         "the next snapshot dropped debug.log, which `main` tracked, as deleted. The restore now keeps the "
         "index its record wrote until it writes the restored tree's at its end.",
         R"(user set-line "README.md" line 2 #a1b2c3
snapshot
user remove ".gitignore" #d4e5f6
user set-line "README.md" line 3 #a1b2c4
restore folder pick 0 | kill at past_last_check 2
snapshot
)", {"4 kill past_last_check"}},
        {"restore_keeps_a_link_made_after_its_record", FolderKind::plain,
         "An agent turned notes.txt into a link while a restore of its session recorded the present state, past "
         "the record's look at it; the restore took the link out of its way with no copy anywhere. It now takes "
         "a link out only while it is the one the record holds, and otherwise keeps it and stops, naming it.",
         R"(agent 0 set-line "README.md" line 2 #222222
turn 0
agent 0 set-line "README.md" line 3 #222223
restore 0 pick 0 | during on_compare_path 6 agent 0 link-inside "link-a" #995098 @
)", {"3 during on_compare_path"}},
        {"discard_over_an_edit_that_changed_nothing", FolderKind::plain,
         "An agent set .gitignore's mode to what it was while a discard of its session came to remove it; the "
         "discard, which had nothing to commit first, removed the file, whose version HEAD's commit holds; the "
         "trials called the edit lost for want of a \"Before discard\". Such a change to the mode a file already "
         "has is now no edit at all (it does not apply), so the row is a sequence that holds, with nothing to land.",
         R"(discard-file 0 pick 0 | during past_last_check 1 agent 0 exec-off "src/main.c" #a2b442 @
)", {}},
        {"save_over_a_folder_renamed_onto_a_file_carried_into_a_folder", FolderKind::plain,
         "The user turned src/util.h into a folder and the agent renamed src to src-moved: git's merge carried "
         "util.h/inside.txt to src-moved/util.h/inside.txt, beneath the session's file src-moved/util.h, and "
         "recorded both as conflicted; the Save answered its own \"Failed to read conflicted file "
         "src-moved/util.h/inside.txt\". It now refuses as the Pull does, in the user's words, naming the paths.",
         R"(user to-folder "src/util.h" #4a62ec
agent 0 folder-rename "src" to "src-moved" #bf8e30
user set-line "src/extra.c" line 7 #9b1e98
save 0
)", {}},
        {"save_of_a_folder_the_session_respelled_is_judged_by_the_sessions_spelling", FolderKind::caseless,
         "The session renamed src to Src and the Save wrote Src/main.c and Src/util.h into a folder that folds "
         "case; the trials, taking a merge's other spelling of a folder for the user's, judged src/main.c "
         "missing although the folder held the session's Src/main.c. A spelling the folder or the merge holds "
         "itself is that path's own.",
         R"(agent 1 exec-on "todo.md" #3a0f8f
agent 1 folder-rename "src" to "Src" #7553b7
save 1
)", {}},
        {"discard_through_a_folder_renamed_after_its_last_look", FolderKind::plain,
         "The user renamed docs to docs-moved while a discard of the folder's docs/guide.md came to remove it, "
         "after its last look: the discard, which had opened docs before, removed the file from docs-moved, as "
         "had it come first and the rename after it; the trials called the moved file lost. The folder is as "
         "in that order, which the user cannot tell from the other.",
         R"(user write "README.md" #5fb4ce
save 0
discard-file folder pick 3 | during past_last_check 1 user folder-rename "docs" to "docs-moved" #d32dc7
)", {"2 during past_last_check"}},
        {"resolution_put_back_takes_an_agents_rename_onto_its_own_copy", FolderKind::plain,
         "An agent renamed logo.png to moved.txt while the app was down after a resolution's write into the "
         "session stopped, where that write, carrying the user's same rename, had put the same bytes; the "
         "put-back of the stopped write, judging by the bytes, took moved.txt for its own copy and wrote "
         "logo.png back as HEAD holds it: the agent's rename undone. The write now lists each entry it puts in "
         "place and each removal it makes, and the put-back undoes only those.",
         R"(agent 0 append "src/main.c" #4f4094
user write "src/main.c" #e64724
user rename "logo.png" to "moved.txt" #90f4c6
save 1
resolve 0 pick 9 | kill at remove_deleted_path 1 | down agent 1 rename "src/util.h" to "moved.txt" #2dcb05 @
)", {"4 kill remove_deleted_path", "4 down"}},
        {"save_put_back_takes_an_agents_case_rename_onto_its_own_copy", FolderKind::plain,
         "An agent renamed docs/guide.md to docs/Guide.md while a Save's write into the session carried the "
         "user's same rename; the Save was killed, and the put-back of its write took docs/Guide.md, the same "
         "bytes as its own copy, away and wrote docs/guide.md back as HEAD holds it: the agent's rename undone. "
         "The put-back now undoes only the entries the write lists as its own, under the spelling it gave them.",
         R"(discard-session 0 | kill after 23ms
create
agent 0 append "src/extra.c" #4d3173
user link-inside "link-a" #5ffd5
agent 1 set-line "logo.png" line 6 #4516c
agent 1 binary "run.sh" #131c4
user case-rename "docs/guide.md" #f43516
save 1 | kill at place_written_entry 4 | during taken_out_of_place 2 agent 1 case-rename "docs/guide.md" #c64201
)", {"7 kill place_written_entry", "7 during taken_out_of_place"}},
        {"snapshot_after_a_file_of_a_nested_repository_is_made_a_link", FolderKind::plain,
         "The user turned a file of a repository nested in the folder into a link; the snapshot, which takes "
         "such a repository's files as plain files and never its links, kept the file's old entry, so main "
         "held a file the folder no longer had. The entry now leaves the record as a removed file's does.",
         R"(user nested-repo "vendor/lib" #41e0c4
snapshot
user link-inside "vendor/lib/lib.c" #f522b4
snapshot
)", {}},
        {"turn_meets_a_split_index_a_live_git_is_writing", FolderKind::plain,
         "The agent's git split the session's index and its `git commit -a` held the index's lock while its hook "
         "ran; the turn's checkpoint, whose opening of the session could not make the index whole and only logged "
         "it, answered libgit2's \"unsupported mandatory extension: 'link'\". It now stops before committing, "
         "naming the lock and the git that holds it, the index left as that git keeps it.",
         R"(agent 0 rename "logo.png" to "docs/renamed.md" #69d289
agent 1 git-split "." #80b2e3
agent 1 git-commit "." #f64d1
turn 1
)", {}},
        {"discard_of_a_file_that_took_a_folders_place_removes_it", FolderKind::plain,
         "A user turned the folder src into a file of that name, and the save recorded it; a discard of src in "
         "that checkpoint looked the folder that stood there before up as the file to put back and answered "
         "libgit2's raw type-mismatch text. The checkpoint created the file where no file stood, so the discard "
         "now removes it (the present state recorded first), as for any file the checkpoint created.",
         R"(user to-file "src" #383351
save 0
discard-file folder pick 0
)", {}},
        {"restore_meets_a_case_only_rename_past_its_last_check", FolderKind::caseless,
         "The user renamed README.md to rEADME.md in case only right after a restore of the folder last looked "
         "at it; the folder exchanges no names, so the restore moved the entry aside by its own spelling, which "
         "reached the user's, and wrote the checkpoint's README.md in its place: the rename was in no file and "
         "no commit. The step that moves an entry aside now finds it listed under another spelling only and "
         "leaves it, and the restore stops, naming README.md.",
         R"(restore folder pick 7 | during past_last_check 2 user case-rename "new.txt" #c6cb8d @
)", {"0 during past_last_check"}},
        {"discard_meets_a_case_only_rename_past_its_last_check", FolderKind::caseless,
         "The user renamed .gitignore to .Gitignore in case only right after a discard of the folder last looked "
         "at it; the discard, which was to remove the file, moved it aside by its own spelling, which reached the "
         "user's, found the recorded bytes and removed it, answering success: the rename was in no file and no "
         "commit. The move aside now leaves an entry listed under another spelling only, and the discard "
         "refuses, naming .gitignore.",
         R"(discard-file folder pick 0 | during past_last_check 1 user case-rename "docs/deep/more.md" #70d75e @
)", {"0 during past_last_check"}},
        {"restore_of_a_folder_a_file_took_the_place_of", FolderKind::plain,
         "An agent turned run.sh into a folder, a checkpoint took it in, and the agent turned it back into a "
         "file; a restore of the session to that checkpoint answered \"Failed to restore: writing "
         "run.sh/inside.txt: Not a directory\": the index still named the folder's file, so the file the record "
         "took in was never taken out of the folder's way. The restore now takes away what the record holds "
         "and the checkpoint lacks.",
         R"(agent 0 to-folder "run.sh" #21f36d
turn 0
agent 1 to-file "run.sh" #3e356c
restore 0 pick 0
)", {}},
        {"restore_killed_leaves_a_link_where_the_checkpoint_has_a_file", FolderKind::plain,
         "A Save left a link at todo.md in the user's folder; a restore of the folder to a checkpoint holding a "
         "file there took the link out before its writes and was killed before it wrote the file: todo.md held "
         "neither the link nor the checkpoint's file. A link where the checkpoint holds a file or a link now "
         "stays until the write renames the checkpoint's entry over it.",
         R"(agent 0 set-line "src/extra.c" line 4 #1f8511
save 0 | during place_written_entry 1 user case-rename "docs/guide.md" #c1bfe6
agent 0 set-line "docs/guide.md" line 6 #a42905
save 0
save 1 | during on_compare_path 14 user link-inside "src/link-b" #74f878 @
restore folder pick 5 | kill at past_last_check 2 | git 592ms slow from 4 for 436ms
)", {"5 kill past_last_check"}},
        {"restore_killed_leaves_a_link_where_the_checkpoint_has_another", FolderKind::plain,
         "An agent turned src/link-b into another link; a restore of the session to a checkpoint holding the "
         "first link took the new one out before its writes and was killed before it wrote the checkpoint's: "
         "src/link-b held nothing. It now stays until the write renames the checkpoint's link over it.",
         R"(agent 0 link-inside "src/link-b" #bc4fa0
discard-file 0 pick 10
agent 1 set-line "docs/guide.md" line 8 #d964d5
agent 0 set-line "logo.png" line 3 #29a8
agent 1 link-dangling "src/link-b" #7e367a
restore 1 pick 6 | kill at past_last_check 3 | down agent 1 append "logo.png" #3e309e @ | during on_restore_write 2 user append "logo.png" #2b0c5b
)", {"5 kill past_last_check"}},
        {"restore_put_back_under_a_file_saved_where_its_folder_was", FolderKind::plain,
         "An agent turned logo.png into a folder; a restore of the session to a checkpoint holding the file took "
         "logo.png/inside.txt away, and the agent saved a new logo.png right as the restore came to write it: the "
         "put-back stopped at \"Failed to restore: putting back logo.png/inside.txt: Not a directory\", leaving "
         "the rest out of place. The put-back now brings back every other entry and the answer names what could "
         "not go back and the checkpoint that keeps it.",
         R"(user rename "src/util.h" to "moved.txt" #bf1c75
agent 0 link-outside "src/link-b" #de57b5
pull 1 | during after 18ms user write "docs/guide.md" #354832
agent 1 case-rename "run.sh" #f047d1
user grow "src/growing.txt" #45be27
agent 1 to-folder "logo.png" #c17b56
save 0
agent 1 exec-on "README.md" #5387cf
save 0
restore 0 pick 4 | during past_last_check 8 agent 0 set-line "README.md" line 1 #975b12 @
)", {"9 during past_last_check"}},
        // h/discard6
        {"discard_meets_a_split_index_a_live_git_is_writing", FolderKind::plain,
         "The agent's git split the session's index and its `git commit -a` held the index's lock while its hook "
         "ran; a discard, whose opening of the session could not make the index whole and only logged it, "
         "answered \"Couldn't discard .gitignore: Tolvane couldn't save the current state first: unsupported "
         "mandatory extension: 'link'\". It now stops before recording or writing anything, naming the lock and "
         "the git that holds it; so does a restore.",
         R"(agent 0 git-split "." #1b91df
agent 0 git-commit "." #47dc78
discard-file 0 pick 9
)", {}},
        {"restore_meets_a_split_index_a_live_git_is_writing", FolderKind::plain,
         "The agent's git split the session's index and its `git commit -a` held the index's lock while its hook "
         "ran; a restore of the session answered \"Couldn't restore: unsupported mandatory extension: 'link'\" "
         "from its look at the present files. It now stops before recording or writing anything, naming the "
         "lock and the git that holds it.",
         R"(agent 0 git-split "." #1b91df
agent 0 git-commit "." #47dc78
restore 0 pick 9
)", {}},
        {"discard_records_a_binary_edit_of_a_growing_file_and_its_growth", FolderKind::plain,
         "The agent wrote a binary file over src/growing.txt in place while it kept growing (at the discard's "
         "first walked path), so the grower's lines went on after the binary bytes; \"Before discard\" and "
         "\"Reverted\" recorded the file as read, and the trials, which found each grown line by the line feed "
         "before it, could not get back to the binary version, which ends no line, and called it a version no "
         "actor wrote.",
         R"(agent 0 grow "src/growing.txt" #a28c76
discard-file 0 pick 9 | during on_walk_path 1 agent 0 binary "src/main.c" #472171 @
)", {"1 during on_walk_path"}},
        // h/lock6
        {"agents_commit_a_on_main_after_a_snapshot_moved_main", FolderKind::plain,
         "The agent's own git put its worktree on `main`; opening a second window on the folder snapshotted the "
         "folder onto `main`, which that worktree's HEAD followed while its index stayed at the older commit, so "
         "the agent's next `git commit -a` recorded the user's new.txt as deleted, on `main` (found as seed "
         "901212). The app now detaches such a HEAD at the commit `main` named before it moves `main`: the "
         "agent's commit holds its own edits only and `main` keeps the user's file.",
         R"(agent 0 binary "new.txt" #980760
user set-line "new.txt" line 1 #c855af
agent 1 git-checkout "." #3ccb70
two-windows
agent 0 git-commit "." #12d6c3
snapshot pick 10 | kill at on_walk_path 1 | git 290ms slow from 1 for 296ms
)", {}},
        // h/stack6
        {"save_writes_over_a_case_only_rename_past_its_check", FolderKind::stacked,
         "On a FUSE folder over exFAT the user renamed todo.md to Todo.md in case only right as the Save came to "
         "write the session's todo.md: the name still reached the file, whose bytes were as checked, so the Save "
         "took it out and wrote its merge under todo.md, answered Saved, and the user's spelling was gone. The Save "
         "now reads the folder's listing at its last check and stops, naming the file, with the user's Todo.md as "
         "it stands.",
         R"(agent 0 set-line "todo.md" line 9 #9a3a46
save 0 | during place_written_entry 1 user case-rename "todo.md" #4bfb06
)", {"1 during place_written_entry"}},
        {"save_killed_puts_back_a_case_only_rename_under_its_own_spelling", FolderKind::stacked,
         "On a FUSE folder over exFAT the user renamed logo.png to Logo.png in case only after the Save's snapshot; "
         "the Save's checks read the file by its old spelling, took it out to write its merge and was killed "
         "there: the next start put it back as logo.png, and Logo.png was gone. The Save now stops at its last "
         "check before it takes anything out, naming the file.",
         R"(agent 0 set-line "logo.png" line 1 #2fed07
save 1 | kill at taken_out_of_place 1 | during after_save_snapshot 1 user case-rename "logo.png" #90a134 @
)", {"1 during after_save_snapshot"}},
        // h/restore6
        {"restore_in_the_folder_over_a_removal_past_its_last_look", FolderKind::plain,
         "The user removed src/util.h right after a restore of the folder took its last look at it; the exchange "
         "found nothing there and the checkpoint's src/util.h was renamed into the empty place, undoing the removal, "
         "which no commit held. A recorded file found gone at the step that replaces it now stops the restore as an "
         "edit does, and the put-back leaves a file it finds gone as it is.",
         R"(agent 1 set-line "src/util.h" line 0 #635e87
save 1
restore folder pick 1 | during past_last_check 1 user remove "notes.txt" #727bd2 @
)", {"2 during past_last_check"}},
        {"restore_in_the_folder_over_a_rename_past_its_last_look_through_the_program", FolderKind::plain,
         "The same through the program (CI's seed 910837): the user renamed src/util.h in case only, on a folder "
         "that tells case apart a rename away, right after the restore's last look at it; the restore brought "
         "src/util.h back beside the renamed file.",
         R"(agent 1 set-line "src/util.h" line 0 #635e87
save 1
restore folder pick 1 | during past_last_check 1 user case-rename "notes.txt" #727bd2 @
)", {"2 during past_last_check"}, Mode::program},
        {"restore_in_the_folder_onto_a_users_folder_under_another_spelling", FolderKind::caseless,
         "A Save brought the agent's rename of docs to Docs into the folder, and the user turned Docs/guide.md into "
         "a folder of their own; a restore to a checkpoint holding docs/guide.md took the user's folder for no "
         "obstacle (the names differ in case only) and failed at \"Failed to restore: writing docs/guide.md: Is a "
         "directory\" after recording the folder. On a folder that folds case it now refuses first, naming "
         "Docs/guide.md/inside.txt, as it does for the same spelling (CI's seed 920820).",
         R"(agent 1 folder-rename "docs" to "Docs" #9afa48
save 1 | also after_whole_write 1 save 0 in window 2
save 0
turn 1 | kill at on_compare_path 3 | down user write "docs/deep/more.md" #b4e59f @ | during on_compare_path 2 user to-folder "docs/guide.md" #e3e4f7
restore folder pick 14
)", {"3 kill on_compare_path", "3 during on_compare_path"}},
        {"update_put_back_keeps_an_edit_holding_the_updates_version", FolderKind::plain,
         "The agent made the link src/link-b right past the Pull's last look at that new path, with the very target "
         "the folder's link has; the write stopped there, and its put-back, finding the merge's version at the path, "
         "took the agent's link away as the merge's own. The put-back now leaves the paths the write stopped at.",
         R"(user link-inside "src/link-b" #371474
snapshot
pull 0 | during past_last_check 1 agent 0 link-inside "src/link-b" #17a19 @
)", {"2 during past_last_check"}},
        {"update_put_back_keeps_an_edit_holding_the_updates_version_through_the_program", FolderKind::plain,
         "The same through the program (CI's seed 911148 met it in a conflict resolution's merge of the folder "
         "into the session).",
         R"(user link-inside "src/link-b" #371474
snapshot
pull 0 | during past_last_check 1 agent 0 link-inside "src/link-b" #17a19 @
)", {"2 during past_last_check"}, Mode::program},
        {"restore_in_the_folder_into_a_folder_moved_past_its_last_look", FolderKind::plain,
         "The user renamed src to src-moved right after a restore's last look at src/util.h; the exchange went on in "
         "the moved folder and replaced the user's src-moved/util.h with the checkpoint's version (found while "
         "attacking the mend of the removal above). The step that replaces now checks that the file's folder still "
         "stands at its path, and the entry goes back in the moved folder.",
         R"(agent 1 set-line "src/util.h" line 0 #635e87
save 1
restore folder pick 1 | during past_last_check 1 user folder-rename "src" to "src-moved" #727bd2
)", {"2 during past_last_check"}},
        {"restore_in_the_folder_removal_in_a_folder_moved_past_its_last_look", FolderKind::plain,
         "The user renamed src to src-moved right after a restore's last look at src/new.c, which the restore "
         "removes: the removal took src-moved/new.c from the moved folder, and the put-back, once the restore "
         "stopped, wrote it back at src/new.c, in a src made anew. The removal now checks that the file's folder "
         "still stands at its path, and the file stays in the moved folder.",
         R"(agent 1 write "src/new.c" #635e87
save 1
restore folder pick 1 | during past_last_check 1 user folder-rename "src" to "src-moved" #727bd2
)", {"2 during past_last_check"}},
        // h/case6
        {"save_sees_a_folder_respelled_beside_the_merges_own", FolderKind::caseless,
         "An agent renamed docs to Docs in a session while a restore of it wrote docs/guide.md back; the session "
         "then held docs/guide.md and Docs/guide.md with the same bytes, and its Save on a folder that doesn't "
         "tell upper from lower case answered Saved though the folder could list only one of them. The Save's "
         "look for another spelling the merge keeps beside a changed path now sees a folder on the way spelled "
         "otherwise, not only the file's own name, and refuses, naming the pair, with nothing written.",
         R"(user set-line "run.sh" line 11 #1d7509
restore 0 pick 6 | during on_compare_path 2 agent 1 folder-rename "docs" to "Docs" #6c858e
save 0
)", {"1 during on_compare_path"}},
        {"save_keeps_a_users_rename_in_case_at_its_write", FolderKind::caseless,
         "An agent renamed README.md to rEADME.md in case only; as the Save's copy was to take the file's place, "
         "the user renamed it back in case only, and the copy, renamed over it under the session's spelling, undid "
         "the user's rename with no answer naming it (the trials took it for a removal the Save settled unnamed). "
         "The Save's last look now finds an entry the folder lists under another spelling changed, and the Save "
         "stops there, naming it, the file under the user's name.",
         R"(agent 0 set-line "logo.png" line 1 #1546ba
two-windows
user append "run.sh" #ce5fa1
agent 0 binary "new.txt" #b7e995
turn 1
turn 1 | during on_compare_path 5 agent 0 exec-on "docs/guide.md" #5b0c8c
agent 1 case-rename "README.md" #61a5cd
pull 0
agent 0 link-outside "src/link-b" #6d824e
save 1 | during named_beside 1 user case-rename "docs/guide.md" #e0510 @
)", {"9 during named_beside"}},
        {"save_writes_through_the_folders_spelling_of_a_folder_the_session_respelled", FolderKind::caseless,
         "A session respelled src as Src and added src/extra.c beside it (in the trials' seed it came in by a Pull), so its merge held both folders; the "
         "Save wrote the merge's Src/main.c through the spelling Src into the folder's one folder src, and on "
         "exFAT through FUSE, which keeps an entry for each spelling, src/main.c read with its old bytes: the "
         "Save's own snapshot published those, and the session was brought back to them. The Save now reaches "
         "every entry of a folder that keeps the folder's spelling by that spelling.",
         R"(agent 0 folder-rename "src" to "Src" #c4c629
agent 0 set-line "Src/main.c" line 2 #d57bb6
agent 0 binary "src/extra.c" #2a30df
save 0
)", {}},
        // h/triage6
        {"save_carries_an_unrecorded_file_into_the_folders_new_spelling", FolderKind::caseless,
         "The user put docs/.Git (a name git refuses to record) into the folder; a session respelled docs as Docs "
         "and its Save gave the folder the new spelling, the file in it whole, listed as Docs/.Git. On a folder that "
         "folds case that is the path the file stood at; the trials, comparing spellings, called Docs/.Git neither "
         "what the folder held nor the merge and docs/.Git replaced with no copy. A file no side of the merge holds, "
         "carried along whole by a folder the merge respelled, is now the same file.",
         R"(user refused-name "docs/.Git" #22827c
agent 1 folder-rename "docs" to "Docs" #4497c
save 1
)", {}},
        {"save_checkpoint_on_the_snapshot_of_a_finished_earlier_write", FolderKind::plain,
         "A Save stopped once its write into the folder was whole, the user edited a file while the app was down, "
         "and the next Save, with nothing of the session left to merge, put that merge onto main, recorded the "
         "user's edit in a \"Sync folder state\" on it and, the user editing again while it walked the folder, its "
         "own \"Saved session: \" checkpoint on that; the trials wanted the checkpoint right on the merge and "
         "called the Save unpublished. Its snapshot of what the folder got since the write may stand between.",
         R"(agent 1 append "src/main.c" #d8e481
save 1 | kill at after_whole_write 1 | down user append "src/extra.c" #588704 @
save 0 | during on_walk_path 1 user set-line "src/main.c" line 1 #5b8c53
)", {"1 kill after_whole_write", "1 down", "2 during on_walk_path"}},
        {"pull_into_a_folder_renamed_where_the_session_made_a_folder_of_a_file", FolderKind::plain,
         "An agent turned src/main.c into a folder and added src/new.c; the user renamed src to src-moved. The "
         "Pull's merge carried the session's files into src-moved, where src-moved/main.c stands as a file, and "
         "answered \"Failed to read conflicted file src-moved/main.c/inside.txt\". A conflicted path beneath "
         "another is now a file against a folder: refused in the user's words, with nothing changed.",
         R"(agent 0 to-folder "src/main.c" #64db3b
agent 0 write "src/new.c" #54ab15
user folder-rename "src" to "src-moved" #e48415
snapshot
pull 0
)", {}},
        // h/save7
        {"save_removal_meets_a_case_rename_of_the_file", FolderKind::caseless,
         "A session deleted todo.md and the user renamed it Todo.md as the Save came to remove it: on a folder that "
         "folds case the removal by the session's spelling reached the renamed file, whose bytes were as checked, "
         "and took it away, the answer Saved. The removal now stops where the folder lists the file only under "
         "another spelling, naming it, and leaves Todo.md as the user has it.",
         R"(agent 0 remove "todo.md" #1a2b3c
save 0 | during remove_deleted_path 1 user case-rename "todo.md" #4d5e6f @
save 0
)", {"1 during remove_deleted_path"}},
        {"save_of_checkpoints_made_where_the_agents_git_had_put_head", FolderKind::plain,
         "The agent's own git put the session's HEAD on main; a snapshot, moving main, detached it there, and the "
         "next turn's checkpoint went onto that HEAD, ahead of the session's branch. The Save's check moved the "
         "branch forward to HEAD and merged it; the trials took the check for one that brings HEAD back to the "
         "branch's tip, found no merge of that tip and called every file the Save wrote changed though the Save "
         "made no merge. A HEAD ahead of its branch now stays where it is in the trials' reckoning, as it does in "
         "the check's.",
         R"(user set-line "src/extra.c" line 12 #c8a013
agent 1 git-checkout "." #da9842
snapshot pick 6 | during on_walk_path 1 user append "run.sh" #c2ae2b
agent 0 nested-repo "vendor/lib" #66a2ac
turn 1
save 0 | during on_walk_path 1 user rename "logo.png" to "docs/renamed.md" #f43ca5 @
)", {"2 during on_walk_path", "5 during on_walk_path"}},
        // h/restore7
        {"restore_of_the_folder_over_a_file_grown_under_its_survey", FolderKind::slow,
         "A restore of the folder, started while a Save wrote the session's merge into it and the user's program "
         "kept a file growing, failed with libgit2's raw \"error reading file for hashing\": its look at the "
         "folder hashed the growing file with the size its walk had measured, and the file had grown past it. The "
         "restore's comparisons now look again, and a file that changes under every look is taken as last "
         "recorded, for the check before each write to name it. The growth goes by time: the sequence meets it "
         "on most runs, not all.",
         R"(save 1 | also on_compare_path 14 pull 0 in window 2
user grow "growing.txt" #661642
agent 1 set-line "docs/guide.md" line 7 #d2a64f
save 1 | also named_beside 1 restore folder in window 2
)", {"3 also restore at named_beside"}},
        // h/slow7
        {"discard_of_a_file_whose_folder_was_renamed_right_after_the_look", FolderKind::slow,
         "The user renamed src to src-moved right after a discard's first look had found src/new.c there, and the "
         "discard answered \"its current content can't be read to keep a copy of it (No such file or directory)\". A "
         "file moved, renamed or replaced before the open that proves it readable is now looked at again, and the "
         "discard goes by what stands there then.",
         R"(user write "src/new.c" #d1
snapshot
discard-file folder pick 0 | during on_discard_look 1 user folder-rename "src" to "src-moved" #d2
)", {"2 during on_discard_look"}},
        // h/journal7
        {"save_killed_with_an_entry_aside_whose_name_the_user_wrote_while_down", FolderKind::caseless,
         "A Save was killed with src/main.c moved aside to a hidden name of its stage's (the folder takes no "
         "exchange), and the user wrote a new src/main.c while the app was down: the start-up swept the private "
         "repository's journals by their names' form alone, with no history, so the old src/main.c (which the "
         "Save's snapshot holds) stood under its hidden name in the user's folder until the next snapshot. A "
         "journal now names the folder its stage writes into, and the start-up sweeps within it with its history.",
         R"(agent 0 set-line "src/main.c" line 12 #c64921
save 0 | kill at taken_out_of_place 1 | down user write "src/main.c" #781105 @
)", {"1 kill taken_out_of_place", "1 down"}},
        {"save_killed_with_an_entry_aside_the_user_appended_to_while_down", FolderKind::caseless,
         "The same with the user's append to docs/guide.md while the app was down, which made the file anew: the "
         "old docs/guide.md stood under the stage's hidden name after the start.",
         R"(agent 1 set-line "docs/guide.md" line 9 #c2320
save 1 | kill at taken_out_of_place 1 | down user append "docs/guide.md" #95ea33 @
)", {"1 kill taken_out_of_place", "1 down"}},
        // h/triage8
        {"folder_discard_writes_the_same_commit_as_a_sessions", FolderKind::plain,
         "A discard of run.sh in a session that still stood on main's commit, then the same discard in the "
         "folder within the same second, wrote the very same \"Reverted run.sh\" commit, and main named it; the "
         "trials looked for a new commit of the step, found none and called the discard unpublished. A "
         "\"Reverted\" commit on what the step recorded is now the step's, new or not.",
         R"(discard-file 1 pick 14
discard-file folder pick 14
)", {}},
        {"pull_carries_a_discard_through_a_merged_base", FolderKind::caseless,
         "A Save cut short once its write was whole left main on its merge and the session behind it; the Pull "
         "then met two bases, one holding the agent's edit of notes.txt, the other the user's. The user discarded "
         "notes.txt in the folder, and git's merge of the two bases, which holds the session's version just as it "
         "stands, let that discard through into the session. The trials judged the session's version against "
         "each base alone and called it lost; they now judge it against the bases' merge too, as git does.",
         R"(agent 1 set-line "notes.txt" line 5 #29c90f
user rename "todo.md" to "src/moved.c" #700611
user append "notes.txt" #fc69ca
save 0 | kill at after_whole_write 1 | down agent 1 append "docs/deep/more.md" #cff1dd
pull 1 | during after 5ms agent 1 append "README.md" #80d966 @
discard-file folder pick 12
resolve 1 pick 11
)", {"3 kill after_whole_write"}},
        {"pull_cut_where_an_agent_wrote_the_file_that_took_a_folders_place", FolderKind::plain,
         "The user turned the folder src into a file; a Pull writing that into the session was cut as it was to "
         "place the file, src's own files already removed, and while the app was down the agent wrote a file src "
         "of its own. The put-back at start-up kept the agent's file, which leaves no folder for src/main.c and "
         "src/util.h: they stay out of the worktree, as HEAD holds them. The trials called them not put back; a "
         "file an edit wrote where the merge turned a folder into a file now keeps them out, as its mirror (a "
         "file the merge turned into a folder, an edit inside) did.",
         R"(user to-file "src" #6df701
two-windows
discard-session 1 | kill after 11ms
pull 0 | kill at place_written_entry 1 | down agent 1 write "src/extra.c" #38788 @
)", {"3 kill place_written_entry", "3 down"}},
        {"save_stopped_at_a_link_after_respelling_the_folder", FolderKind::caseless,
         "The agent respelled src as Src and put a link in it; the Save into a folder that holds no links wrote "
         "Src/extra.c, which gave the one folder the disk has the merge's spelling, then stopped at the link, "
         "naming what it wrote. src/main.c and src/util.h, unchanged on both sides, stood under Src as they were; "
         "the trials called them written and unnamed. A file the merge holds under the folder's new spelling "
         "just as it stood is now carried with the folder, as one no side holds already was.",
         R"(user set-line "src/extra.c" line 13 #9780af
snapshot pick 13
resolve 0 pick 6 | git 413ms slow from 5 for 625ms
agent 1 link-inside "src/link-b" #6ac8b8
agent 0 folder-rename "src" to "Src" #7ff385
save 0
)", {}},
        // h/lock8
        {"save_over_a_main_lock_no_process_holds", FolderKind::plain,
         "The user left a stale refs/heads/main.lock in the private repository (no process holds it); the Save's "
         "snapshot then met it while the Save's own look at the session (a git status beside the snapshot) still "
         "ran, the sweep took that git for the lock's owner, and the Save failed with libgit2's \"failed to lock "
         "file ... for writing\" (a restore later swept the same lock). The Save now judges main's lock before "
         "its look runs, and again once the look has ended, as the sweep judges it. The look's timing decides "
         "whether the sequence meets it (5 runs in 60 under load), and the trials take an answer naming a lock's "
         "holder for a known one: the row keeps the scene, the unit test (which holds the look open) the fault.",
         R"(turn 1
user stale-lock "refs/heads/main.lock" line 2 #335c60
user append "docs/guide.md" #aa92b3
save 1
)", {}},
        // h/restore8
        {"restore_removes_a_file_a_program_holds_open_for_writing", FolderKind::slow,
         "The agent's tool held growing.txt open for writing, its writes slowed by the folder, and wrote nothing "
         "between the restore's \"Before restore\" and its last look at the file: the look passed, the restore "
         "took the file away, and every line the tool wrote next went into a file no folder lists. The step that "
         "takes a file out of its place now asks whether a program holds it open for writing "
         "(platform::open_for_writing) and keeps it, as one edited since. The writer's quiet moment goes by time: "
         "the sequence meets it on few runs; RestoreSafety's unit test holds the file open without writing.",
         R"(agent 0 write "notes.txt" #a1
turn 0
agent 0 grow "growing.txt" #a2
restore 0 pick 0
turn 0
)", {}},
        {"restore_writes_over_a_file_a_program_holds_open_for_writing", FolderKind::slow,
         "The same for a file the restore writes over by a rename: the restore now stops at it as at an edit, "
         "puts back what it wrote and names it.",
         R"(agent 0 write "growing.txt" #b1
turn 0
agent 0 grow "growing.txt" #b2
restore 0 pick 0
turn 0
)", {}},
        // h/snap8
        {"snapshot_of_listed_paths_finds_a_file_made_a_folder_under_a_spelling_a_look_kept", FolderKind::caseless,
         "A discard in the folder, killed as it was to write README.md, had looked at the file under other "
         "spellings; the user then made README.md a folder holding inside.txt, and a snapshot listed the folder's "
         "file as readme.MD/INSIDE.TXT. exfat-fuse still answered readme.MD from the entry it kept for the file, "
         "so the listed path was not found and only README.md's removal was recorded: `main` lacked "
         "README.md/inside.txt. A listed path not found is now staged under the spelling the folders list, "
         "where a look finds that.",
         R"(discard-file folder pick 1 | kill at on_discard_write 1
user to-folder "README.md" #0
snapshot pick 9
)", {"0 kill on_discard_write"}},
        // h/save8
        {"save_removal_in_a_folder_moved_past_its_last_look", FolderKind::plain,
         "The agent renamed docs/guide.md to docs/Guide.md in case only; the user renamed docs to docs-moved "
         "right after the Save's last look at docs/guide.md, which the merge deletes. The removal went on through "
         "the folder it held open, which followed the rename, and took the user's docs-moved/guide.md away; the "
         "Save answered Saved. The step that removes now reaches the entry's folder from the top again, as the "
         "replacement does, puts the entry back when the folder moved, and the Save stops, naming the path.",
         R"(agent 0 append "docs/deep/more.md" #a52c1c
agent 0 case-rename "docs/guide.md" #aae2e9
agent 0 append "todo.md" #184572
save 1 | during past_last_check 4 user folder-rename "docs" to "docs-moved" #f57adb
)", {"3 during past_last_check"}},
        // h/link8
        {"snapshot_meets_a_link_moved_away_before_its_read", FolderKind::slow,
         "The user moved the link link-a to src/moved.c just as the snapshot's comparison came to it: libgit2, "
         "reading the link whose status differed from its entry's, failed with its raw \"could not find "
         "'<folder>/link-a' to stat\" under no code of its own, which the snapshot answered as it stood, where a "
         "file moved so is compared again. The snapshot now compares again on that text too: link-a is gone, "
         "src/moved.c a new link. SnapshotColdWalk's unit test removes and moves a link before it is read.",
         R"(user link-inside "link-a" #762a4b
save 1
user append "docs/deep/more.md" #dea835
snapshot pick 7 | during on_compare_path 8 user rename "src/main.c" to "src/moved.c" #f2d804 @
)", {"3 during on_compare_path"}},
        // h/restore9
        {"restore_writes_into_the_folders_own_spelling", FolderKind::caseless,
         "The user moved docs/deep to docs/deep-moved, then renamed docs to Docs, and restored the folder to a "
         "checkpoint holding docs/deep/more.md: the restore wrote it into the folder the disk has, Docs/deep/more.md, "
         "the checkpoint's path by the folder's own lookup. The trials looked the checkpoint up under the folder's "
         "spelling only and found nothing there; they now take the checkpoint's file under another spelling of its "
         "folders, as for a Save's merge.",
         R"(agent 1 set-line "new.txt" line 6 #d58128
user binary "docs/deep/more.md" #b7a277
turn 0
user append "docs/deep/more.md" #bc1a46
save 0
snapshot pick 4
user folder-rename "docs/deep" to "docs/deep-moved" #bb88a1
turn 0
user folder-rename "docs" to "Docs" #b33522
restore folder pick 0
)", {}},
        // h/bigdat9
        {"session_commit_keeps_a_big_file_the_agent_committed", FolderKind::plain,
         "The agent made big.dat (over 10 MiB), its git split committed it on the session's branch, and it "
         "wrote big.dat again. The resolution's commit of the session's changes staged the worktree as a "
         "checkpoint's snapshot does, which leaves out every file of 10 MiB or more, so \"Session changes\" "
         "deleted big.dat though nobody had. A path HEAD holds that still stands as such a file now keeps HEAD's "
         "entry: the commit records nothing of it and the new content stays in the worktree. "
         "CommitUncommittedEdits' unit test commits beside a tracked oversized file the agent rewrote.",
         R"(agent 1 big-file "big.dat" #270a8f
agent 0 git-split "." #684c04
agent 1 big-file "big.dat" #1a181d
resolve 1 pick 0
)", {}, Mode::program},
        // h/sync9
        {"save_into_a_folder_renamed_away_under_another_spelling", FolderKind::caseless,
         "The user renamed src to Src, then src to src-moved; the closing Save wrote the session's "
         "src/growing.txt, reached src under the spelling FUSE still answered for the renamed folder, and failed "
         "making its copy there with \"Failed to write src/growing.txt on Save: No such file or directory\", as "
         "if the folder refused writes. A copy (or the stage's listing of it) that finds its folder gone from its "
         "place now stops the write at the path, and the Save says src/growing.txt changed in your folder while it "
         "was writing. FolderWrite's unit test removes the folder between its reach and the copy.",
         R"(user folder-rename "src" to "Src" #6bd4a7
save 0
agent 0 grow "src/growing.txt" #b5077e
user folder-rename "src" to "src-moved" #e5aa96
save-close 1
)", {}},
        // h/stack10
        {"save_after_a_case_only_rename_of_a_file_the_session_deleted", FolderKind::caseless,
         "The session deleted notes.txt; the user renamed it to Notes.txt right after the Save's last look at it, "
         "and the Save stopped, naming it. The next Save met git's rename-versus-delete conflict, which records "
         "entries at the new name only, and answered that git couldn't work out where a renamed folder's contents "
         "belong, naming no path (the trials took it for an unshown conflict). It now names notes.txt and "
         "Notes.txt, says the session deleted it, and gives the two ways out; nothing is written. "
         "CaseRenameMeetsRemoval's unit tests take each way out.",
         R"(agent 0 remove "notes.txt" #d1
turn 0
save 0 | during past_last_check 1 user case-rename "notes.txt" #d2 @
save 0
)", {"2 during past_last_check"}},
        // h/restore10
        {"save_into_a_folder_the_user_removed_with_the_copy_in_it", FolderKind::caseless,
         "The agent turned README.md into a folder; the Save took the file away, made the folder and wrote the "
         "copy of README.md/inside.txt beside its place there, and right before putting it in place the user "
         "removed README.md, which took the copy along (through FUSE the folder stays, holding the copy under a "
         "hidden name). The step that put the copy in place found it gone, and the Save failed with \"Failed to "
         "write README.md/inside.txt on Save: No such file or directory\", as if the folder refused writes. A "
         "copy gone when it is put in place now stops the write at the path, and the Save says it changed in your "
         "folder while it was writing. FolderWrite's unit test removes the copy's folder at that moment.",
         R"(agent 0 to-folder "README.md" #50b76a
save 0 | during place_written_entry 1 user remove "README.md" #63ba8a
)", {}},
        // main
        {"discard_after_its_folder_was_renamed_keeps_the_file", FolderKind::plain,
         "The agent appended to docs/deep/more.md and its turn recorded it; the discard of that file went to "
         "write it back, and right after its last look at the file the agent renamed docs to docs-moved. The "
         "discard held the folder open, and its descriptor followed the rename: the write went on in the folder's "
         "new place and the agent's docs-moved/deep/more.md was in no file and no commit, while the discard "
         "answered with its \"Reverted\" checkpoint. The discard now reaches the folder from the top again once the "
         "file is out of its place and leaves it there when the folder moved. Discard's unit test renames the "
         "folder at that moment, for a removal and a write back.",
         R"(agent 0 append "docs/deep/more.md" #d1
turn 0
discard-file 0 pick 0 | during past_last_check 1 agent 0 folder-rename "docs" to "docs-moved" #d2
)", {"2 during past_last_check"}},
        {"save_killed_with_the_users_folder_aside_puts_the_folder_back", FolderKind::plain,
         "The user renamed todo.md away during a snapshot; the Save that followed wrote the session's todo.md as "
         "a new file, and right after its last look at the empty place the user made a folder todo.md holding "
         "inside.txt. The Save's exchange took the folder aside, and the kill came at that moment. The restart's "
         "sweep found the Save's copy at todo.md and could not rename a folder over a file, so it left the "
         "user's folder aside for good, under a hidden name in the private repository. The copy, the write's own, "
         "now goes first and the folder back into its name.",
         R"(agent 1 append "src/main.c" #961d9c
agent 1 set-line "src/util.h" line 7 #70c092
user set-line "todo.md" line 6 #b8ee6a
save 1
agent 0 set-line "todo.md" line 9 #d7832f
snapshot pick 4 | during after 9ms user rename "todo.md" to "Notes.txt" #d38a3c @
save-close 1 | kill at taken_out_of_place 1 | during past_last_check 1 user to-folder "docs/guide.md" #7d2c8a @
)", {"6 during past_last_check", "6 kill taken_out_of_place"}},
        // h/pulltext
        {"pull_of_a_file_the_session_renamed_and_the_folder_deleted_names_both", FolderKind::plain,
         "The agent renamed todo.md to done.md and the user deleted todo.md; the Pull met git's rename-versus-"
         "delete conflict, which no file of the merge shows, and answered that git couldn't work out where a "
         "renamed folder's contents belong, with a folder rename as the way out. It now names the rename and the "
         "deletion and the ways out in the session, as the Save does from the folder's side.",
         R"(agent 0 rename "todo.md" to "done.md" #1a
user remove "todo.md" #2b
snapshot
pull 0
)", {}},
        // h/aside
        {"save_puts_a_file_held_aside_back_into_its_renamed_folder", FolderKind::caseless,
         "Seed 1731055: the user renamed docs to docs-moved while the Save held docs/guide.md out of its place "
         "(moved aside to a hidden name, on a folder that exchanges no names). The Save found the folder moved, "
         "put the file back through the folder it had opened, docs-moved now, and stopped, naming docs/guide.md; "
         "the user's file stood whole at docs-moved/guide.md, where the rename would have taken it. The trials, "
         "whose rename carried only what stood in place, called it a stray write and docs/guide.md lost. A file "
         "a write holds aside follows its folder's rename, or stands at its old path when put back there: the "
         "trials accept either, for that file and the content it held only.",
         R"(agent 0 append "docs/guide.md" #17f7c8
save 0 | during taken_out_of_place 1 user folder-rename "docs" to "docs-moved" #76952 @
)", {"1 during taken_out_of_place"}},
        {"save_puts_a_file_exchanged_aside_back_into_its_renamed_folder", FolderKind::plain,
         "The same on a folder that exchanges names: at that moment the Save's copy stood at docs/guide.md and "
         "the user's file under the copy's name. The rename took the copy along, which the trials recorded as "
         "an edit of the user's, and they called that edit lost when the Save exchanged the user's file back "
         "in. A copy standing in its entry's place is the app's, as one named beside it is.",
         R"(agent 0 append "docs/guide.md" #17f7c8
save 0 | during taken_out_of_place 1 user folder-rename "docs" to "docs-moved" #76952 @
)", {"1 during taken_out_of_place"}},
        // h/renamed
        {"sweep_finds_a_killed_saves_names_in_the_renamed_folder", FolderKind::caseless,
         "The same rename, the Save killed right after it took docs/guide.md out of its place to a hidden "
         "name beside it, its copy beside too. After the restart both stood under hidden names in "
         "docs-moved/: the stage journal names them by their folder's path, and the sweep, finding nothing at "
         "docs/, took them for settled and removed the journal, so the user's file was gone from view for "
         "good. A sweep now looks for a name its folder no longer holds in the work tree, and judges it where "
         "the folder went: guide.md back in docs-moved/, the copy removed.",
         R"(agent 0 append "docs/guide.md" #17f7c8
save 0 | kill at taken_out_of_place 1 | during taken_out_of_place 1 user folder-rename "docs" to "docs-moved" #76952 @
)", {"1 kill taken_out_of_place", "1 during taken_out_of_place"}},
        // h/nullsha
        {"save_of_a_file_against_a_folder_the_agent_renamed_writes_no_tree_without_an_object", FolderKind::plain,
         "The user made docs/deep, a folder the session had, a file, and the agent renamed docs to Docs. git's "
         "merge moved the user's file into Docs and then aside from the folder Docs/deep, to Docs/deep~HEAD, and "
         "wrote that name into its merged tree with mode 0 and the null id: the private repository failed `git "
         "fsck --strict` for good, and the Save failed with \"Failed to read conflicted file Docs/deep~HEAD\", a "
         "name nobody made. git's merge now writes into a folder of its own, and its objects enter the store only "
         "once read, a tree holding such an entry written again without it; the Save refuses a file against a "
         "folder as the Pull does, nothing written. PublishMerge's unit tests merge it both ways and Save it.",
         R"(user set-line "docs/deep/more.md" line 0 #d1
create
user to-file "docs/deep" #d2
agent 1 folder-rename "docs" to "Docs" #d3
save 1
)", {}},
        // h/grower
        {"snapshot_while_the_growing_file_is_renamed_in_case_keeps_the_writers_lines", FolderKind::caseless,
         "The user's grow writer appended to growing.txt through its open descriptor while a snapshot walked the "
         "folder, and at the walk's first path the user renamed it to Growing.txt. The writer went on writing "
         "into the renamed file: its bytes were those at the rename and then the writer's own lines, main's "
         "snapshot a prefix of the growth. The app was right; the model took a new name that differs only in "
         "case, on a folder that does not tell case apart, for the writer's own path and judged the file by the "
         "rename's bytes. It now follows the writer to the new name there too and judges the file as what the "
         "rename left followed only by the writer's whole lines, ending with the last it wrote.",
         R"(agent 0 set-line "logo.png" line 2 #5dfd6e
user grow "growing.txt" #5d8eaa
agent 1 exec-on "docs/guide.md" #6b4f77
snapshot pick 2 | during on_walk_path 1 user case-rename "src/extra.c" #7e5bfa @
)", {"3 during on_walk_path"}},
        // h/casekept
        {"save_after_a_killed_case_rename_writes_back_its_leftover_the_user_renamed_away", FolderKind::plain,
         "The agent renamed README.md to rEADME.md in case only; a Save was killed with README.md moved aside "
         "for removal after it had written rEADME.md, and the restart put README.md back: the folder held both "
         "spellings, rEADME.md the killed Save's own write. The next Save's snapshot took in the user's rename "
         "of rEADME.md to Notes.txt, made as it walked the folder, and the Save wrote the session's rEADME.md "
         "again without naming it. The app was right: no record of the folder ever held rEADME.md, so the merge "
         "settled nothing over a version of the user's; the bytes written back are the session's, in its commit, "
         "and Notes.txt stands and is committed. The model took the leftover's removal for the user's version; "
         "it now passes a removal of a file an earlier cut-short Save wrote with the merge's own bytes.",
         R"(agent 0 case-rename "README.md" #363b9e
save 0 | kill at taken_out_of_place 1 | during place_written_entry 1 agent 0 set-line "logo.png" line 9 #cffe7c
save 1 | during on_walk_path 1 user rename "notes.txt" to "Notes.txt" #ad3f75 @ | git 271ms slow from 1 for 279ms
)", {"1 kill taken_out_of_place", "1 during place_written_entry", "2 during on_walk_path"}},
        // h/rfolder
        {"restore_over_a_folder_renamed_in_case_writes_over_the_file_never_takes_it_away_first", FolderKind::caseless,
         "The user appended to docs/guide.md and renamed docs to Docs; a restore of the folder to the checkpoint "
         "that spells it docs/guide.md took Docs/guide.md away as a path the checkpoint lacks (and Docs with it), "
         "and was killed at the next file before it wrote docs/guide.md: the folder held neither version. On a "
         "folder that folds case such a path is now written over under the record's spelling, never removed "
         "first.",
         R"(save 0
user append "docs/guide.md" #390d11
pull 1
user folder-rename "docs" to "Docs" #b21fd5
restore folder pick 1 | kill at named_beside 2
)", {"4 kill named_beside"}},
        // h/leftover
        {"save_after_a_killed_save_writes_back_the_grown_file_whose_earlier_leftover_the_user_renamed_away",
         FolderKind::plain,
         "The agent's growing.txt grew while a Save ran; the Save was killed after it had written the session's "
         "growing.txt, then committed, into the folder, where no record of the folder held it. The next Save's "
         "snapshot took in the user's rename of that leftover to moved.txt, made as it walked the folder, and the "
         "Save wrote the session's latest growing.txt without naming it. The app was right: moved.txt holds the "
         "leftover's bytes, which a commit of the session's line holds at growing.txt, and growing.txt holds the "
         "session's latest. The model passed such a removal only where the leftover held the merge's own bytes; "
         "it now passes one holding a version of the session's line, untouched by the user since it was written.",
         R"(agent 0 set-line "new.txt" line 6 #ddafbd
agent 1 grow "growing.txt" #8bb0fd
save 1 | kill at place_written_entry 2 | git 521ms slow from 8 for 846ms
save 1 | during on_walk_path 1 user rename "run.sh" to "moved.txt" #3b93c4 @
)", {"2 kill place_written_entry", "3 during on_walk_path"}},
    };
    // Returned by reference, so no call copies the rows and each call gives the same addresses,
    // which the lookup below relies on. The table is handed over as written: the steps and
    // landings are still plain text here, so a misspelled operation, a landing with the wrong step
    // number or a name used twice compiles and passes this point without a word.
    return faults;
}

// Finds a row by its whole name, going through the table from the top and stopping at the first
// match; were a name used twice, the later row could not be reached this way. The comparison is
// exact and tells case apart, which matters because some names begin with another's:
// "restore_keeps_an_edit_of_a_file_it_does_not_change" gives that row and not the ones ending in
// "_at_its_last_write" or "_through_the_program". The table owns the row, so the caller must not
// delete the pointer and may keep it for the rest of the run.
const FoundFault* find_found_fault(const std::string& name) {
    // The loop variable has to be a reference, since its address is what gets returned: with a
    // copy for each turn of the loop, the pointer would name an object gone by the time the caller
    // reads it. The first call to reach this line also builds the table, if nothing has asked for
    // it before.
    for (const FoundFault& fault : found_faults())
        if (fault.name == name) return &fault;
    // A name no row has gives null rather than an error, so the caller has to check before reading
    // the row. The start of a name counts as unknown too: "discard_over" gives null although
    // several rows begin with it.
    return nullptr;
}

}  // namespace model_trials
