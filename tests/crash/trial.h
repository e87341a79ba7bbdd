// One kill -9 trial: an operation started through the bridge, the app killed after a drawn delay,
// started again, and the promises checked (see crash_trials_main.cpp for the list).
//
// Thread-safety: one thread; the driver must be the child subreaper of the programs the app
// leaves behind (`adopt_orphans`), so a trial can wait for them before it reads the folder.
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
