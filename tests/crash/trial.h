// One kill -9 trial: an operation started through the bridge, the app killed after a drawn delay,
// started again, and the promises checked (see crash_trials_main.cpp for the list).
//
// Thread-safety: one thread; the driver must be the child subreaper of the programs the app
// leaves behind (`adopt_orphans`), so a trial can wait for them before it reads the folder.
//
// `tolvane_crash_trials` (tests/crash/) builds a fixture through the built program and copies it
// aside; every trial puts that copy back at the same path. The fixture is one of two layouts: a
// user's folder of 320 files with its private repository, a session "Alpha" with two checkpoints, a
// session "Beta" with a checkpoint and edits not yet checkpointed, and a folder that moved on after
// both forked; or a folder of 32 photos of 2 MiB, notes and a few texts whose user replaced every
// photo and changed the notes after two sessions forked, "Gamma", which changed the same line of
// the notes (its Pull answered a text conflict), and "Delta", which added a file of its own. The
// user's folder lies on one of three kinds of folder (`--kind`): the temporary folder's own file
// system, (`caseless`) a case-insensitive exFAT image on a loop device through FUSE without unnamed
// files and exchange renames (`testing_support::CaseFoldingFolder`), or (`stacked`) the tests' FUSE
// passthrough over such an image (`testing_support::StackedFolder`: a FUSE mount with no block
// device of its own, as sshfs or a pooling FUSE over a USB stick), mounted once for the driver's
// run and put back file by file on the same mount; the private repository, the sessions and the
// app's data stay on the temporary folder, as with a folder on a USB stick. The mount is taken away
// at the driver's end, and should the driver be killed, by a keeper of its own
// (`crash/caseless_mount.h`: a shell outside the driver's process tree that unmounts and detaches
// what lies below the mount's folder once the driver's pipe closes without "done"). For each
// operation (`save` = save_session of Alpha, `pull` = pull_main_into_session of Beta,
// `create_checkpoint` and `restore_checkpoint` and `discard_file` on a session worktree,
// `preferences` = update_preferences, `workspace_state` = set_project_storage with a large value,
// `two_windows_chats` = open_conversation in a second window on the folder, after each window
// opened a chat in the session both hold; its value is the titles of the chats the folder's record
// names whose files hold them; `resolve` = apply_conflict_resolution of Gamma's conflict with the
// resolved notes, whose merge writes every photo into Gamma; `pull_then_turn` =
// pull_main_into_session of Delta, which writes every photo into Delta) it first runs the operation
// whole three times to measure its length and record the states before and after it (operations of
// one layout share a run's fixture, and those that run the same command share the measured runs). A
// trial then starts the app on a fresh copy, starts the operation through the bridge, sends SIGKILL
// to the app after a delay drawn from the trial's seed (0 to 1.25 times the measured length; every
// fourth seed instead watches the whole operation and kills at the first JSON state file it sees
// the app hold open for writing under its own name, a write in place that a drawn delay seldom
// hits), waits for the programs the app left running (the driver is their subreaper; the FUSE
// daemon and the keeper start while it is not), starts the app again and checks: each file of the
// folder the operation writes (and, for the Save, of Alpha's worktree, which the Save folds the
// published state back into) is byte for byte as before or as after (each file whole; the writes go
// file by file, so a mix across files is allowed), names the app stages its copies under aside;
// `git fsck --full` of the private repository is clean and `main` names the tree it named before or
// after; every JSON state file of the app reads with the strict reader and the value a state-file
// operation changes reads old or new. For the Save's trials the user then goes on in the folder — a
// line before the first of a file the Save writes, a line after the last of a file Alpha deleted
// and of a file nobody changes — and the next operation of the same kind must succeed, leave the
// folder as before or after and keep every such edit, unless a settlement the rules make (the
// session's deletion, or its side of a binary) took it and its answer names the path (in any text
// outside its `conflict` list). Variants cut the operations where they write: `save_writing`,
// `pull_writing` and `resolve_writing` stop the app and every process it started (each stopped with
// SIGSTOP first, then all killed, as a power cut stops them) once 1 to 32 files bound for the
// folder (in it, or in the stage where the app writes its copies: `save-staging` of the private
// repository, `merge-staging` of the worktree's own folder, or beside its entry, listed first in
// the stage's journal, on a folder on another file system) were seen open for writing by any of
// them; `pull_then_turn` does so (the app stopped at once) once 1 to 32 of the files the Pull
// changes were seen put in place in Delta (a rename onto the name, or a write of it closed, through
// inotify), among the renames that follow the staging of a group; `save_time_limit`,
// `pull_time_limit` and `resolve_time_limit` start the app with TOLVANE_GIT_TIME_LIMIT_MS=300 (1000
// for the resolution, whose commit hashes the photos) and a managed git (a stamp in the machine's
// tools) that turns slow from a call drawn from the seed on, as a disk would: each such git runs in
// the background and only a tenth of the time for a drawn while up to twice the limit, so the app's
// own runner ends a git with much to do before, during or after its work (a git writing files in
// the middle of one); they answer (a failure is no problem) and then the app and its children are
// killed. For the Pull's and the resolution's trials the next one must also leave every session
// branch as after the operation: nothing a cut Pull or resolution wrote is committed as the
// session's work. After `pull_then_turn`'s restart an agent's turn writes a file in Delta and takes
// `create_checkpoint` as a turn's end does, whose checkpoint must list none of the Pull's files as
// the agent's changes; then the user saves a new version of the first photo the Pull writes into
// the folder and Delta is saved: that photo, and Delta's own files, must be in the folder after the
// Save. After the next operation nothing the app staged may be left where it counts as the user's
// or the session's: no name holding ".tolvane-" (a copy staged beside its entry, or a journal of
// them) in the folder, a session worktree or any branch's tree, and no staging folder in a branch's
// tree. The Save's, the Pull's, the resolution's and `pull_then_turn`'s trials run on every kind;
// the others on the default kind only (`tolvane_crash_trials --list --kind caseless` names them).
// Run: `scripts/crash-trials.sh N [--seed S] [--op NAME]... [--kind default|caseless|stacked]`
// (after scripts/build.sh) runs N trials per operation of the kind in parallel batches
// (CRASH_TRIALS_JOBS, default the core count; each caseless or stacked batch mounts its own folder)
// on a link to build/tolvane; trial i uses seed S+i and a failure prints its seed and
// `scripts/crash-trials.sh 1 --seed <seed> --op <name> [--kind K]` to rerun it. CI runs 20 trials
// per operation (4 for the write, slow-disk, resolution and `pull_then_turn` operations, and for
// each of the caseless kind, seed 1; 2 for each of the stacked kind, seeds 3 and 4, where a Save
// takes several times as long) and the seeds that once found a loss, as CTest tests labelled
// "crash" (`ctest -L crash`; the caseless and stacked ones skip, exit code 77, where no exFAT
// folder can be mounted). What it found and what was mended: a discard killed while it wrote left
// write_atomic's hidden temporary in the user's folder (write_atomic now writes through an
// O_TMPFILE file named only once whole); a libgit2 write killed in the middle left index.lock or a
// ref's lock, which refused every later checkpoint, restore, discard and Save (the first open of a
// repository in a run, and the runner's first git there, remove locks made before the run started
// that no live process holds open, asked of `platform::file_open_in_a_process`: a git an earlier
// run started outlives that run's kill and still writes through its lock; see
// `tolvane_git/stale_locks` above); and libgit2's checkout wrote restored files in place, so a
// killed restore left a file cut short (the restore now writes each file beside the repository and
// renames it into place through `platform/write_beside.h`, and the checkout only finishes what is
// left; it removes a file the checkpoint lacks only through real folders, never through a folder
// the user swapped for a link). The Save's and the Pull's checkouts and merges wrote the user's
// folder and the session in place under git's time limit, which cut files short (a Save then
// published one over the user's newer file) and left an `index.lock` that failed every retry: both
// now write beside each file as the restore does, the runner removes the locks of a git it ended,
// and an interrupted Pull is put back before the session commits anything, checkpoints and the
// agent's turns included. The conflict resolution's merge, the stale-merge cleanup's restore of
// conflicted files and the put-back after a failed stash pop went the same way; apart from the pop
// of a stash entry an earlier build left (this build makes none) and the integrity checks' own
// repairs (re-attaching a detached HEAD, bringing back files sparse checkout hid), no git child
// writes a session's files in a Save, a Pull or a resolution. A Save killed on a folder without
// unnamed files (exFAT, vfat, FUSE) left its copies under `.tolvane-` names, which the next
// snapshot took as the user's files onto `main` and the fold-back into the session: every name a
// stage makes is now listed in its journal before it is made, and removed before anything reads the
// folder again (`tests/sessions/killed_save_test.cpp` kills a Save there, and between an unnamed
// copy's link and its rename).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "crash/fixture.h"
#include "support/tree_snapshot.h"

namespace crash_trials {

// How a trial cuts an operation short.
enum class Cut {
    // SIGKILL to the app after a delay drawn from the seed (every fourth seed: at the first state
    // file the app is seen holding open for writing); what it started is waited for.
    drawn_kill,
    // SIGKILL to the app and every process it started, all stopped first as a power cut stops
    // them, at the first file bound for the operation's folder (in it, or in a folder where the app
    // stages such files) that one of them holds open for writing.
    at_folder_write,
    // The app runs with a short git time limit (the operation's `git_limit_ms`) and a git that
    // turns slow, as a disk would, from a call drawn from the seed on: its wrapper lets each such
    // git run only a tenth of the time for a drawn while (up to twice the limit), then at full
    // speed, so the app's own limit ends one that has much to do before, during or after its work
    // (a git writing files is cut in the middle of one). The operation answers (a failure is no
    // problem), then the app and everything it started are killed.
    git_time_limit,
    // SIGKILL to the app and every process it started, all stopped first (the app itself at once),
    // once 1 to 32 of the files the operation changes in its folder were seen put in place there
    // (a rename onto the name, or a write of it closed): a kill among the renames of a write,
    // which a kill at a file open for writing (all of a group's copies are written before the
    // first goes into place) never reaches.
    at_file_in_place,
};

// What a trial does after the restart and its checks.
enum class Next {
    // The operation again, as the user would try again; it must succeed.
    same_again,
    // An agent's turn in the session the cut Pull wrote (a file written and `create_checkpoint`
    // as the turn's end takes it), then the user saves a new version of a photo the Pull was
    // writing into the folder, then `save_session` of that session. The turn's checkpoint must list
    // none of the Pull's files as the agent's changes, and the user's photo must be in the folder
    // after the Save.
    turn_then_save,
};

// A change the user makes in the folder after the restart, before the next operation, which the
// next operation must keep.
struct UserEdit {
    enum class How {
        prepend_line,  // a line put before the file's first (a file the session changes at its end)
        append_line,   // a line put after its last
        replace,       // new content
    };
    std::string path;  // relative to the user's folder; a file that is not there is left alone
    How how = How::append_line;
    std::string bytes;  // the line, or the new content
    // Whether a settlement may instead keep the session's side (a file the session deleted, a
    // binary both changed), provided the next operation's answer names the path.
    bool session_side_may_win = false;
};

// An operation the trials cut short.
struct Operation {
    const char* name = "";     // as `--op` names it
    const char* command = "";  // the bridge command
    nlohmann::json (*args)(const FixtureNames&) = nullptr;
    // The folder it writes (its files may each be old or new), or empty when it writes none.
    std::filesystem::path (*folder)(const FixtureNames&) = nullptr;
    // The value it changes, as the app reads it back (state-file operations), or null.
    nlohmann::json (*value)(const RunningApp&, const FixtureNames&) = nullptr;
    // What the app is brought to after each start of a measured run or a trial, before the
    // picture before the operation (it may point `window` at another window), or none.
    void (*prepare)(RunningApp&, const FixtureNames&) = nullptr;
    Cut cut = Cut::drawn_kill;
    // The folders where the app stages files bound for `folder` before it renames them into place
    // (watched with it by `at_folder_write`), or null.
    std::vector<std::filesystem::path> (*staging)(const FixtureNames&) = nullptr;
    // Whether, after the next operation, every session branch must name the tree it named after
    // the operation: nothing a cut operation left is ever committed as a session's own work.
    bool branches_converge = false;
    // The fixture it runs on, and whether it runs on the caseless kind of folder too.
    Layout layout = Layout::sessions;
    bool both_kinds = false;
    // A session worktree the operation writes besides `folder` (the Save's fold-back into the
    // session), checked as `folder` is; or null.
    std::filesystem::path (*session)(const FixtureNames&) = nullptr;
    // What the user changes in the folder before the next operation, or null.
    std::vector<UserEdit> (*user_edits)(const FixtureNames&) = nullptr;
    Next next = Next::same_again;
    // With `Cut::git_time_limit`: the limit, well above what a git call of the fixture takes
    // unslowed (a commit after the photos' merge hashes them all).
    int git_limit_ms = 300;
};

// Every operation, in the order a run takes them.
const std::vector<Operation>& operations();

// What the trial compares: the operation's folder (and its session worktree, keyed "session:"
// and the relative path), the tree of every branch of the private repository, and the value the
// operation changes.
struct Picture {
    testing_support::TreeSnapshot files;
    std::map<std::string, std::string> trees;  // "refs/heads/..." -> tree id
    std::string value;  // the changed value's JSON text (keys in order, so equal values read equal)
};
Picture picture(const Operation& op, const Fixture& fixture, const RunningApp& app);

// The operation run whole on a fresh fixture: its length and the pictures before and after.
struct Reference {
    std::chrono::microseconds length{};
    Picture before;
    Picture after;
};
// Runs the operation `runs` times (the length is their median); throws when a run fails or two
// runs end in different states (the trials could not tell old from new then).
Reference measure(const Operation& op, const Fixture& fixture, int runs);

struct TrialOutcome {
    std::chrono::microseconds delay{};
    bool answered_first = false;  // the operation had answered before the kill
    int left_behind = 0;          // programs the app had started that outlived it
    std::vector<std::string> problems;
    // The state file the kill caught the app writing in place, or the file bound for the folder the
    // kill caught the app (or a child) writing, if any.
    std::string caught_writing;
    std::string answer;  // with a git time limit: the operation's answer
    int git_calls = 0;   // with a git time limit: the git calls the operation made
    std::string slow_command;  // and the first slowed one's subcommand, when it came
    std::size_t placed = 0;  // with `at_file_in_place`: the files seen put in place before the kill
    // What the kill left for the restart to sweep, shown under a failure: the stages' journals
    // and the staged names in the folder right after the kill; where the restart's picture failed,
    // whether the start-up sweeps had ended by it, the folder looked at again once they had, the
    // journals and staged names then, and the restart's log lines about the sweeps.
    std::vector<std::string> left_for_the_sweep;
};

// How one trial cuts its operation: the kill after `delay` (no kill before the answer with a git
// time limit); with `at_state_write`, sooner when the app is seen holding a state file open for
// writing (a write in place takes too short a part of the operation for a drawn delay to land in
// it often); with `at_folder_write`, once that many files bound for the folder were seen held open
// for writing (the kill lands with the last one open); with `at_file_in_place`, once that many
// were seen put in place.
struct TrialPlan {
    std::chrono::microseconds delay{};
    bool at_state_write = false;
    bool at_folder_write = false;
    bool at_file_in_place = false;
    std::size_t writes_before_kill = 1;
    std::optional<std::chrono::milliseconds> git_limit;
    int slow_call = 0;                       // with a git limit: the first slow git call, from 1
    std::chrono::milliseconds slow_wait{};  // how long the wrapper slows each slow call down
};
TrialOutcome run_trial(const Operation& op, const Fixture& fixture, const Reference& reference,
                       const TrialPlan& plan);

// Makes this process the reaper of orphaned descendants (a git child of the killed app).
void adopt_orphans();

}  // namespace crash_trials
