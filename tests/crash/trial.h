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
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "crash/fixture.h"
#include "support/tree_snapshot.h"

namespace crash_trials {

// An operation the trials cut short.
struct Operation {
    const char* name;     // as `--op` names it
    const char* command;  // the bridge command
    nlohmann::json (*args)(const FixtureNames&);
    // The folder it writes (its files may each be old or new), or empty when it writes none.
    std::filesystem::path (*folder)(const FixtureNames&);
    // The value it changes, as the app reads it back (state-file operations), or null.
    nlohmann::json (*value)(const RunningApp&, const FixtureNames&);
    // What the app is brought to after each start of a measured run or a trial, before the
    // picture before the operation (it may point `window` at another window), or none.
    void (*prepare)(RunningApp&, const FixtureNames&) = nullptr;
};

// Every operation, in the order a run takes them.
const std::vector<Operation>& operations();

// What the trial compares: the operation's folder, the tree of every branch of the private
// repository, and the value the operation changes.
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
    std::string caught_writing;  // the state file the kill caught the app writing in place, if any
};
// One trial with the kill after `delay`; with `at_a_write`, sooner when the app is seen holding a
// state file open for writing (a write in place takes too short a part of the operation for a
// drawn delay to land in it often).
TrialOutcome run_trial(const Operation& op, const Fixture& fixture, const Reference& reference,
                       std::chrono::microseconds delay, bool at_a_write = false);

// Makes this process the reaper of orphaned descendants (a git child of the killed app).
void adopt_orphans();

}  // namespace crash_trials
