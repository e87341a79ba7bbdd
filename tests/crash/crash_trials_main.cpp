// Kill -9 trials of the built program. For each operation asked for, the driver builds the fixture
// (crash/fixture.h) in the operation's layout, its user's folder on the kind of folder asked for
// (`--kind`: the temporary folder's own file system, a case-insensitive exFAT image through FUSE
// without unnamed files, or the tests' FUSE passthrough stacked over such an image), runs the operation whole a few times to measure its length and record
// the states before and after it (operations of one layout share the fixture, and those that run
// the same command on the same folders share the measured runs), then runs the trials: each starts
// the app on a fresh copy of the fixture, starts the operation through the bridge, and cuts it as
// the operation says (crash/trial.h `Cut`): SIGKILL after a delay drawn from the trial's seed (up
// to 1.25 times the measured length, so some kills land just after the answer; every fourth seed
// instead kills at the first state file the app is seen holding open for writing under its own
// name, a write in place that a drawn delay would seldom hit); or SIGKILL to the app and every
// process it started, as a power cut would stop them, once 1 to 32 files bound for the folder the
// operation writes were seen open for writing (`save_writing`, `pull_writing`, `resolve_writing`),
// or once 1 to 32 of the files it changes were seen put in place, among the renames
// (`pull_then_turn`); or a git time limit (300 ms; 1 s for the resolution, whose commit hashes the
// photos) with the git calls from one drawn from the seed on slowed by a slow-disk wrapper, so that
// the app's own runner ends one that has much to do, the kill coming after the answer
// (`save_time_limit`, `pull_time_limit`, `resolve_time_limit`). The driver then waits for what the
// app left running, starts the app again (with the usual limit and git) and checks
//   - each file of the operation's folder (and of the session a Save folds back into) is byte for
//     byte as before or as after the operation (each file whole; the writes are file by file, so
//     a mix across files is allowed); the names the app stages its copies under may still be
//     there, until the next operation;
//   - `main` names a tree it named before or after, and `git fsck --full` finds nothing wrong;
//   - every JSON state file of the app reads with the strict reader, and the value a state-file
//     operation changes reads as before or after;
//   - after the user's edits in the folder (the Save's trials: a line before the first of a file
//     the Save writes, a line after the last of a file the session deleted and of a file nobody
//     changes), the next operation of the same kind succeeds, leaves the folder as before or after
//     (and, for the Pull's and the resolution's trials, every session branch as after: nothing
//     left over became session work), and keeps each edit, unless a settlement the rules make (the
//     session's deletion, or its side of a binary) took it and the answer names the path;
//   - `pull_then_turn` instead takes an agent's turn (a file and `create_checkpoint`), whose
//     checkpoint must list none of the files the Pull was writing, then the user saves a new
//     version of a photo the Pull was writing and the session is saved: the photo must be in the
//     folder after the Save, with the session's files;
//   - after that, nothing the app staged is left in the folder, a session or a branch's tree: no
//     name holding ".tolvane-" (a copy staged beside its entry, or a journal of them).
// Under a failed trial, in parentheses, what the kill left for the restart's sweep (the stages'
// journals and the staged names in the folder); where the folder after the restart failed, whether
// the start-up sweeps had ended by then, whether the folder, looked at again once they had, was as
// before or after, and the restart's log lines about the sweeps.
//
// Usage: tolvane_crash_trials [--op NAME]... [--trials N] [--seed S] [--kind default|caseless|stacked]
//                             [--program PATH]
//        tolvane_crash_trials --list [--kind default|caseless|stacked]
// (`--program`: a copy of the app to run instead of build/tolvane, so a rebuild meanwhile cannot
// take it away; `--list`: the operations that run on the kind, one a line.) Without `--op` every
// operation of the kind runs. A caseless or stacked folder this machine cannot make ends the run
// with exit code 77 (CTest's skip) and why.
// Trial i of a run uses seed S+i, so `--trials 1 --seed <printed seed> --op <name>` reruns one.
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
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
    FolderKind kind = FolderKind::plain;
    bool list = false;
};

// The exit code of a run that could not make the kind of folder asked for (CTest's skip).
constexpr int UNAVAILABLE = 77;

int usage(const std::string& why) {
    std::cerr << why
              << "\nusage: tolvane_crash_trials [--op NAME]... [--trials N] [--seed S] [--kind default|caseless|stacked]"
                 " [--program PATH]\n       tolvane_crash_trials --list [--kind default|caseless|stacked]\noperations:";
    for (const auto& op : operations()) std::cerr << " " << op.name << (op.both_kinds ? "" : " (default only)");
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
        case Cut::at_file_in_place:
            // At the n-th file seen put in place, n from 1 to 32.
            plan.at_file_in_place = true;
            plan.writes_before_kill = 1 + static_cast<std::size_t>(std::mt19937_64(seed * 104729 + 5)() % 32);
            plan.delay = 2 * length + std::chrono::seconds(2);
            break;
        case Cut::git_time_limit: {
            // The disk turns slow from one of the operation's first 24 git calls on; each call from
            // there is slowed for up to twice the limit, so the limit ends a call that has much to
            // do before, during or after its work (or not at all).
            std::mt19937_64 random(seed * 7919 + 17);
            const std::chrono::milliseconds limit{op.git_limit_ms};
            plan.git_limit = limit;
            plan.slow_call = 1 + static_cast<int>(random() % 24);
            plan.slow_wait =
                std::chrono::milliseconds(static_cast<std::int64_t>(random() % (2 * limit.count())));
            break;
        }
    }
    return plan;
}

// "kill after 12.5 ms, before the answer", and the like.
std::string how_it_was_cut(const TrialPlan& plan, const TrialOutcome& outcome) {
    if (plan.git_limit)
        return "git limited to " + std::to_string(plan.git_limit->count()) + " ms, calls from " +
               std::to_string(plan.slow_call) + " of " + std::to_string(outcome.git_calls) +
               (outcome.slow_command.empty() ? std::string() : " (" + outcome.slow_command + ")") + " on slowed " +
               std::to_string(plan.slow_wait.count()) + " ms each, " +
               (outcome.answered_first ? "answered " + outcome.answer.substr(0, 200) : std::string("no answer"));
    if (plan.at_folder_write)
        return outcome.caught_writing.empty() ? std::string("kill after watching for writes bound for the folder")
                                              : "kill while " + outcome.caught_writing + " was open for writing";
    if (plan.at_file_in_place)
        return outcome.placed < plan.writes_before_kill
                   ? "kill after watching for files put in place (" + std::to_string(outcome.placed) + " seen)"
                   : "kill once " + std::to_string(outcome.placed) + " files were seen put in place, the last " +
                         outcome.caught_writing;
    if (plan.at_state_write)
        return outcome.caught_writing.empty() ? std::string("kill after watching for writes in place")
                                              : "kill while it wrote " + outcome.caught_writing + " in place";
    return "kill after " + std::to_string(ms(outcome.delay)) + " ms, " +
           (outcome.answered_first ? "after" : "before") + " the answer";
}

// Runs the trials of one operation; answers how many held every check.
// What the operations of one run share: those of one layout its fixture, and those that run the
// same command on the same folders (the Save's trials, the Pull's, the resolution's) the measured
// runs of it.
struct Shared {
    std::map<Layout, std::unique_ptr<Fixture>> fixtures;
    std::map<std::string, Reference> references;
};

std::string reference_key(const Operation& op, const FixtureNames& names) {
    if (op.prepare) return op.name;
    return std::string(op.command) + "\n" + op.args(names).dump() + "\n" + op.folder(names).string() + "\n" +
           (op.session ? op.session(names).string() : std::string());
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int run_operation(const Operation& op, const Settings& settings, Shared& shared) {
    const auto started = std::chrono::steady_clock::now();
    std::unique_ptr<Fixture>& made = shared.fixtures[op.layout];
    if (!made) made = std::make_unique<Fixture>(settings.program, op.layout, settings.kind);
    const Fixture& fixture = *made;
    const double fixture_seconds = seconds_since(started);
    const std::string key = reference_key(op, fixture.names());
    if (!shared.references.count(key)) shared.references.emplace(key, measure(op, fixture, 3));
    const Reference& reference = shared.references.at(key);
    std::cout << op.name << ": measured " << ms(reference.length) << " ms on the " << kind_name(settings.kind)
              << " kind of folder (fixture " << fixture_seconds << " s, measured runs "
              << seconds_since(started) - fixture_seconds << " s); seeds " << settings.seed << ".."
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
        if (!outcome.caught_writing.empty() && (!plan.at_file_in_place || outcome.placed >= plan.writes_before_kill))
            ++caught;
        std::cout << "seed " << seed << ": " << how_it_was_cut(plan, outcome) << ": "
                  << (outcome.problems.empty() ? "held" : "FAILED") << std::endl;
        if (outcome.problems.empty()) {
            ++held;
            continue;
        }
        std::cout << "FAILED " << op.name << " seed " << seed << " (kill after " << ms(outcome.delay) << " ms of "
                  << ms(reference.length) << " ms)\n";
        for (const auto& problem : outcome.problems) std::cout << "  " << problem << "\n";
        for (const auto& note : outcome.left_for_the_sweep) std::cout << "  (" << note << ")\n";
        std::cout << "  rerun: scripts/crash-trials.sh 1 --seed " << seed << " --op " << op.name
                  << (settings.kind == FolderKind::plain ? std::string() : std::string(" --kind ") + kind_name(settings.kind))
                  << std::endl;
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
        if (arg == "--list") {
            settings.list = true;
            continue;
        }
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
        } else if (arg == "--kind") {
            const auto kind = kind_from_name(value);
            if (!kind) return usage("--kind takes default, caseless or stacked");
            settings.kind = *kind;
        } else {
            return usage("unknown argument " + arg);
        }
    }
    const auto runs_on_kind = [&](const Operation& op) { return settings.kind == FolderKind::plain || op.both_kinds; };
    for (const auto& name : settings.ops)
        if (!runs_on_kind(*find_operation(name))) return usage(name + " runs on the default kind of folder only");
    if (settings.ops.empty())
        for (const auto& op : operations())
            if (runs_on_kind(op)) settings.ops.push_back(op.name);
    if (settings.list) {
        for (const auto& name : settings.ops) std::cout << name << "\n";
        return 0;
    }
    if (!settings.seeded) settings.seed = std::random_device{}() % 1000000;

    adopt_orphans();
    bool all_held = true;
    Shared shared;
    for (const auto& name : settings.ops) {
        try {
            all_held = run_operation(*find_operation(name), settings, shared) == settings.trials && all_held;
        } catch (const Fixture::Unavailable& e) {
            std::cout << "SKIPPED " << name << ": " << e.what() << std::endl;
            return UNAVAILABLE;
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
