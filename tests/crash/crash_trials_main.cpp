// Kill -9 trials of the built program. For each operation asked for, the driver builds the fixture
// (crash/fixture.h), runs the operation whole a few times to measure its length and record the
// states before and after it, then runs the trials: each starts the app on a fresh copy of the
// fixture, starts the operation through the bridge, sends SIGKILL after a delay drawn from the
// trial's seed (up to 1.25 times the measured length, so some kills land just after the answer;
// every fourth seed instead kills at the first state file the app is seen holding open for writing
// under its own name, a write in place that a drawn delay would seldom hit), waits for what the
// app left running, starts the app again and checks
//   - each file of the operation's folder is byte for byte as before or as after the operation
//     (each file whole; the folder writes are file by file, so a mix across files is allowed);
//   - every branch of the private repository names a tree it named before or after, and
//     `git fsck --full` finds nothing wrong;
//   - every JSON state file of the app reads with the strict reader, and the value a state-file
//     operation changes reads as before or after;
//   - the next operation of the same kind succeeds, and leaves the folder as before or after.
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

// Runs the trials of one operation; answers how many held every check.
int run_operation(const Operation& op, const Settings& settings) {
    Fixture fixture(settings.program);
    const Reference reference = measure(op, fixture, 3);
    std::cout << op.name << ": measured " << ms(reference.length) << " ms; seeds " << settings.seed << ".."
              << settings.seed + static_cast<std::uint64_t>(settings.trials) - 1 << std::endl;
    int held = 0, mid = 0, orphans = 0;
    for (int i = 0; i < settings.trials; ++i) {
        const std::uint64_t seed = settings.seed + static_cast<std::uint64_t>(i);
        // Every fourth trial watches the whole operation and kills at the first state file it sees
        // the app write in place.
        const bool at_a_write = seed % 4 == 0;
        TrialOutcome outcome;
        try {
            outcome = at_a_write ? run_trial(op, fixture, reference, 2 * reference.length, true)
                                 : run_trial(op, fixture, reference, delay_for(seed, reference.length));
        } catch (const std::exception& e) {
            outcome.delay = delay_for(seed, reference.length);
            outcome.problems.push_back(std::string("the trial could not run: ") + e.what());
        }
        if (!outcome.answered_first) ++mid;
        if (outcome.left_behind > 0) ++orphans;
        std::cout << "seed " << seed << ": kill "
                  << (!at_a_write                         ? std::string("after ") + std::to_string(ms(outcome.delay)) +
                                                                " ms, " + (outcome.answered_first ? "after" : "before") +
                                                                " the answer"
                      : outcome.caught_writing.empty() ? std::string("after watching for writes in place")
                                                        : "while it wrote " + outcome.caught_writing + " in place")
                  << ": "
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
              << " killed before the answer, " << orphans << " left a child running)" << std::endl;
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
