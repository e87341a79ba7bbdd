// Kill -9 trials of the built program. For each operation asked for, the driver builds the fixture
// (crash/fixture.h), runs the operation whole a few times to measure its length and record the
// states before and after it, then runs the trials: each starts the app on a fresh copy of the
// fixture, starts the operation through the bridge, and cuts it as the operation says
// (crash/trial.h `Cut`): SIGKILL after a delay drawn from the trial's seed (up to 1.25 times the
// measured length, so some kills land just after the answer; every fourth seed instead kills at
// the first state file the app is seen holding open for writing under its own name, a write in
// place that a drawn delay would seldom hit); or SIGKILL to the app and every process it started,
// as a power cut would stop them, once 1 to 32 files bound for the folder the operation writes
// were seen open for writing (`save_writing`, `pull_writing`); or a git time limit of 300 ms with
// one git call, drawn from the seed, held by a slow-disk wrapper so that the app's own runner ends
// it, the kill coming after the answer (`save_time_limit`, `pull_time_limit`). The driver then
// waits for what the app left running, starts the app again (with the usual limit and git) and
// checks
//   - each file of the operation's folder is byte for byte as before or as after the operation
//     (each file whole; the folder writes are file by file, so a mix across files is allowed);
//   - every branch of the private repository names a tree it named before or after, and
//     `git fsck --full` finds nothing wrong;
//   - every JSON state file of the app reads with the strict reader, and the value a state-file
//     operation changes reads as before or after;
//   - the next operation of the same kind succeeds, and leaves the folder as before or after (and,
//     for the Pull's trials, every session branch as after: nothing left over became session work).
//
// Usage: tolvane_crash_trials [--op NAME]... [--trials N] [--seed S] [--program PATH]
// (`--program`: a copy of the app to run instead of build/tolvane, so a rebuild meanwhile cannot
// take it away.)
// Trial i of a run uses seed S+i, so `--trials 1 --seed <printed seed> --op <name>` reruns one.
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "crash/fixture.h"
#include "crash/trial.h"

namespace {
namespace crash_trials_main {

using namespace crash_trials;

struct Settings {
    std::vector<std::string> ops;
    int trials = 20;
    std::uint64_t seed = 0;
    bool seeded = false;
    std::filesystem::path program;  // empty: the built app
};

int usage(const std::string& why) {
    std::cerr << why << "\nusage: tolvane_crash_trials [--op NAME]... [--trials N] [--seed S] [--program PATH]\noperations:";
    for (const auto& op : operations()) std::cerr << " " << op.name;
    std::cerr << "\n";
    return 2;
}

const Operation* find_operation(const std::string& name) {
    for (const auto& op : operations())
        if (name == op.name) return &op;
    return nullptr;
}

// The kill's delay for one seed: a fraction in [0, 1.25) of the measured length.
std::chrono::microseconds delay_for(std::uint64_t seed, std::chrono::microseconds length) {
    std::mt19937_64 random(seed);
    const double fraction = static_cast<double>(random() >> 11) / static_cast<double>(1ull << 53) * 1.25;
    return std::chrono::microseconds(static_cast<std::int64_t>(fraction * static_cast<double>(length.count())));
}

double ms(std::chrono::microseconds t) { return static_cast<double>(t.count()) / 1000.0; }

// The git time limit of the slow-disk trials, well above what a git call of the fixture takes.
constexpr std::chrono::milliseconds SLOW_DISK_LIMIT{300};

// How the trial of one seed cuts the operation.
TrialPlan plan_for(const Operation& op, std::uint64_t seed, std::chrono::microseconds length) {
    TrialPlan plan;
    switch (op.cut) {
        case Cut::drawn_kill:
            // Every fourth trial watches the whole operation and kills at the first state file it
            // sees the app write in place.
            plan.at_state_write = seed % 4 == 0;
            plan.delay = plan.at_state_write ? 2 * length : delay_for(seed, length);
            break;
        case Cut::at_folder_write:
            // At the n-th file bound for the folder seen open, n from 1 to 32: the kill lands
            // early, midway or late in the write.
            plan.at_folder_write = true;
            plan.writes_before_kill = 1 + static_cast<std::size_t>(std::mt19937_64(seed * 104729 + 3)() % 32);
            plan.delay = 2 * length + std::chrono::seconds(2);
            break;
        case Cut::git_time_limit: {
            // The slow call among the operation's first 24 git calls; its wrapper waits up to twice
            // the limit, so the limit ends it before, during or after git's own work (or not at all).
            std::mt19937_64 random(seed * 7919 + 17);
            plan.git_limit = SLOW_DISK_LIMIT;
            plan.slow_call = 1 + static_cast<int>(random() % 24);
            plan.slow_wait =
                std::chrono::milliseconds(static_cast<std::int64_t>(random() % (2 * SLOW_DISK_LIMIT.count())));
            break;
        }
    }
    return plan;
}

// "kill after 12.5 ms, before the answer", and the like.
std::string how_it_was_cut(const TrialPlan& plan, const TrialOutcome& outcome) {
    if (plan.git_limit)
        return "git limited to " + std::to_string(plan.git_limit->count()) + " ms, call " +
               std::to_string(plan.slow_call) + " held " + std::to_string(plan.slow_wait.count()) + " ms, " +
               (outcome.answered_first ? "answered " + outcome.answer.substr(0, 200) : std::string("no answer"));
    if (plan.at_folder_write)
        return outcome.caught_writing.empty() ? std::string("kill after watching for writes bound for the folder")
                                              : "kill while " + outcome.caught_writing + " was open for writing";
    if (plan.at_state_write)
        return outcome.caught_writing.empty() ? std::string("kill after watching for writes in place")
                                              : "kill while it wrote " + outcome.caught_writing + " in place";
    return "kill after " + std::to_string(ms(outcome.delay)) + " ms, " +
           (outcome.answered_first ? "after" : "before") + " the answer";
}

// Runs the trials of one operation; answers how many held every check.
int run_operation(const Operation& op, const Settings& settings) {
    Fixture fixture(settings.program);
    const Reference reference = measure(op, fixture, 3);
    std::cout << op.name << ": measured " << ms(reference.length) << " ms; seeds " << settings.seed << ".."
              << settings.seed + static_cast<std::uint64_t>(settings.trials) - 1 << std::endl;
    int held = 0, mid = 0, orphans = 0, caught = 0;
    for (int i = 0; i < settings.trials; ++i) {
        const std::uint64_t seed = settings.seed + static_cast<std::uint64_t>(i);
        const TrialPlan plan = plan_for(op, seed, reference.length);
        TrialOutcome outcome;
        try {
            outcome = run_trial(op, fixture, reference, plan);
        } catch (const std::exception& e) {
            outcome.delay = plan.delay;
            outcome.problems.push_back(std::string("the trial could not run: ") + e.what());
        }
        if (!outcome.answered_first) ++mid;
        if (outcome.left_behind > 0) ++orphans;
        if (!outcome.caught_writing.empty()) ++caught;
        std::cout << "seed " << seed << ": " << how_it_was_cut(plan, outcome) << ": "
                  << (outcome.problems.empty() ? "held" : "FAILED") << std::endl;
        if (outcome.problems.empty()) {
            ++held;
            continue;
        }
        std::cout << "FAILED " << op.name << " seed " << seed << " (kill after " << ms(outcome.delay) << " ms of "
                  << ms(reference.length) << " ms)\n";
        for (const auto& problem : outcome.problems) std::cout << "  " << problem << "\n";
        std::cout << "  rerun: scripts/crash-trials.sh 1 --seed " << seed << " --op " << op.name << std::endl;
    }
    std::cout << op.name << ": " << held << " of " << settings.trials << " trials held (" << mid
              << " killed before the answer, " << orphans << " left a child running, " << caught
              << " killed at a write)" << std::endl;
    return held;
}

int main_body(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return usage("missing value after " + arg);
        const std::string value = argv[++i];
        if (arg == "--op") {
            if (!find_operation(value)) return usage("no operation " + value);
            settings.ops.push_back(value);
        } else if (arg == "--trials") {
            settings.trials = std::atoi(value.c_str());
            if (settings.trials < 1) return usage("--trials takes a positive number");
        } else if (arg == "--program") {
            settings.program = value;
        } else if (arg == "--seed") {
            settings.seed = std::strtoull(value.c_str(), nullptr, 10);
            settings.seeded = true;
        } else {
            return usage("unknown argument " + arg);
        }
    }
    if (settings.ops.empty())
        for (const auto& op : operations()) settings.ops.push_back(op.name);
    if (!settings.seeded) settings.seed = std::random_device{}() % 1000000;

    adopt_orphans();
    bool all_held = true;
    for (const auto& name : settings.ops) {
        try {
            all_held = run_operation(*find_operation(name), settings) == settings.trials && all_held;
        } catch (const std::exception& e) {
            std::cout << "FAILED " << name << ": " << e.what() << std::endl;
            all_held = false;
        }
    }
    return all_held ? 0 : 1;
}

}  // namespace crash_trials_main
}  // namespace

int main(int argc, char** argv) { return crash_trials_main::main_body(argc, argv); }
