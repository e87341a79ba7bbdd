// Model trials of the session road: random sequences of operations, kills and edits at drawn points,
// each step checked against what a simple model of the folder, the sessions and the answers says
// must hold, and every failure reduced to its shortest sequence.
//
// The rule the trials judge by: every edit of the user or the agent ends in a file or in a commit.
// Where it ends only in a commit (the Save settled it away and its snapshot holds it), the answer
// names the path (`kept_session_side`, or the refusal's list). An edit that ends in no file and no
// commit is a fault of the app, whatever the answer says: it is mended in the app, with a test and
// a kept row (model/found_faults.cpp), never by teaching the model. The model learns only what a
// user would accept: a settlement the answer names whose replaced version is in a commit, a refusal
// that names the path and leaves the edit where it stands, an ordering the user cannot tell.
//
// A sequence (model/sequence.h) is drawn from its seed: agents' edits in the sessions (lines set and
// added, files written whole, binary files, deletions, renames in another letter case too, the
// executable bit, links inside, outside and to nothing, a file turned into a folder and back, a
// file that keeps growing while the next operation runs, a nested repository, names git will not
// record, junk and ignored files, a file of 10 MiB), the user's edits in the folder, and the app's
// operations: a turn's checkpoint, a folder snapshot, a Save (keeping or closing the session), a
// Pull, a conflict resolution as drawn, the discard of a file, a restore to a drawn checkpoint, a
// session made or thrown away. An operation of the app may be killed (the app and every process
// it started, stopped first as a power cut stops them) after a drawn delay or at the drawn call of
// a hook (in-process; the program: at a file it writes), then started again as the app starts (the
// window as its folder's record brings it back); an
// edit may be made while it runs, at a drawn hook call; its git time limit may be cut short with a
// git that turns slow from a drawn call on. A share of the sequences start on a larger fixture (a
// few thousand files more before the first session), and a share bring a second window onto the
// folder (the saved window list naming two, then, as the start-up brings back one window per
// folder, a window moved onto it in place); a Save may start a second operation at a drawn hook (a
// Save or a Pull of the other session, or a restore of the folder, in the other window; a Pull of
// the other session in the same one), both run to their answers.
//
// After every step (the run in model/driver.cpp):
//  - every answer is a success, a conflict or one of the failure texts the components give
//    (model/texts.cpp); the app never ends on its own and no operation takes over 120 s (on a
//    stacked folder, 100 ms for each file of the largest place, when that is longer);
//  - every file of the folder that changed holds what an actor wrote or the Save's merge holds,
//    whole; a file of the folder changes only in a Save; a user's version the Save replaced was in
//    its snapshot and is brought into the merge, or settled away by the rules (a binary, a link, a
//    deletion on the session's side), which the answer's `kept_session_side` then names; an edit
//    made while the operation ran is never undone (but by a restore or a discard that committed it
//    first, in its "Before restore" or "Before discard"; a discard of the folder's file whose folder
//    the user renamed after the discard's last look acts where the folder went, as had it come
//    first);
//  - a session's files change only as the operation writes them: a Pull's, a resolution's or a
//    fold-back's merge (each of the session's versions brought in), put back whole when the
//    operation did not move HEAD there (an agent's rename onto the very name and bytes the stopped
//    write had put there stays: the put-back takes back only the entries the write made); a
//    restore's checkpoint after the present state was
//    committed; a discarded file's earlier version;
//  - an answer saying nothing was written wrote nothing; a Save answered Saved left the folder
//    holding its merge at every path it changed, and `main` naming it;
//  - no name the app stages (".tolvane-") is left in the folder or a session after a restart, nor
//    in any commit's tree; no file stands that no actor made; no note of an unfinished write
//    outlives a restart;
//  - every commit of one parent records only what an actor wrote or its line already held (so
//    nothing a cut Pull wrote becomes the agent's work), and deletes only what an actor deleted;
//  - after a snapshot (and a Save, and a session's creation), `main` holds the folder but for what
//    a snapshot leaves out by rule (ignored and junk files, files of 10 MiB or more, names git
//    refuses, nested repositories' own folders);
//  - after two operations at once, both answers are successes, conflicts or known texts; every
//    version a place lost and every version it holds is in a commit; after two successes without
//    conflict `main` holds the folder as after the two in one order or the other;
//  - `git fsck --full --strict` of the private repository is clean;
//  - every listed session is a whole worktree on its branch, and the private repository holds no
//    worktree or session branch that no listed session has (a creation or a removal cut short).
//
// Usage: tolvane_model_trials [--sequences N] [--ops M] [--kind default|caseless|slow|stacked] [--seed S]
//                             [--program PATH] [--reduce] [--verbose] [--keep DIR]
//        tolvane_model_trials --replay FILE [--kind K] [--program PATH] [--verbose]
//        tolvane_model_trials --found NAME | --list-found
// Sequence i of a run uses seed S+i; a failure prints its seed, its sequence, and (with --reduce)
// the shortest sequence that still fails. `--replay` runs a sequence written one operation a line;
// `--found NAME` runs a sequence of the table of faults the trials found (model/found_faults.cpp).
// A kind of folder this machine cannot make ends the run with exit code 77 (CTest's skip).
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "model/driver.h"
#include "model/found_faults.h"
#include "model/hook_wiring.h"
#include "model/sequence.h"
#include "support/process_tree.h"
#include "support/temp_home.h"

namespace {
namespace model_trials_main {

namespace fs = std::filesystem;
using namespace model_trials;

constexpr int UNAVAILABLE = 77;

int usage(const std::string& why) {
    std::cerr << why << "\nusage: tolvane_model_trials [--sequences N] [--ops M] [--kind default|caseless|slow|stacked] "
                        "[--seed S] [--program PATH] [--reduce] [--verbose] [--keep DIR]\n"
                        "       tolvane_model_trials --replay FILE [--kind K] [--program PATH] [--verbose]\n"
                        "       tolvane_model_trials --found NAME | --list-found\n";
    return 2;
}

struct Args {
    int sequences = 1;
    int ops = 30;
    std::uint64_t seed = 0;
    bool seeded = false;
    FolderKind kind = FolderKind::plain;
    Mode mode = Mode::in_process;
    fs::path program;
    bool reduce = false;
    bool verbose = false;
    fs::path keep;
    fs::path replay;
    std::string found;
    bool list_found = false;
};

void print_failure(const std::vector<Op>& ops, const Outcome& outcome) {
    std::cout << "  failed at step " << outcome.failed_step.value_or(-1) << ": " << outcome.failed_op << "\n";
    for (const std::string& problem : outcome.problems) std::cout << "  " << problem << "\n";
    std::cout << "  the sequence:\n";
    std::istringstream lines(to_text(ops));
    for (std::string line; std::getline(lines, line);) std::cout << "    " << line << "\n";
}

int main_body(int argc, char** argv) {
    Args args;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--reduce" || arg == "--verbose" || arg == "--list-found") {
            (arg == "--reduce" ? args.reduce : arg == "--verbose" ? args.verbose : args.list_found) = true;
            continue;
        }
        if (i + 1 >= argc) return usage("missing value after " + arg);
        const std::string value = argv[++i];
        if (arg == "--sequences") {
            args.sequences = std::atoi(value.c_str());
        } else if (arg == "--ops") {
            args.ops = std::atoi(value.c_str());
        } else if (arg == "--seed") {
            args.seed = std::strtoull(value.c_str(), nullptr, 10);
            args.seeded = true;
        } else if (arg == "--kind") {
            auto kind = kind_from_name(value);
            if (!kind) return usage("--kind takes default, caseless, slow or stacked");
            args.kind = *kind;
        } else if (arg == "--program") {
            args.mode = Mode::program;
            // Absolute: the app is started from the trial's own folder.
            args.program = fs::absolute(value);
        } else if (arg == "--keep") {
            args.keep = value;
        } else if (arg == "--replay") {
            args.replay = value;
        } else if (arg == "--found") {
            args.found = value;
        } else {
            return usage("unknown argument " + arg);
        }
    }
    if (args.list_found) {
        for (const FoundFault& fault : found_faults()) std::cout << fault.name << "\n";
        return 0;
    }
    if (args.sequences < 1 || args.ops < 1) return usage("--sequences and --ops take positive numbers");
    std::vector<Op> fixed;
    if (!args.found.empty()) {
        const FoundFault* fault = find_found_fault(args.found);
        if (!fault) return usage("no found fault " + args.found);
        args.kind = fault->kind;
        fixed = parse_sequence(fault->sequence);
    } else if (!args.replay.empty()) {
        std::ifstream in(args.replay);
        if (!in) return usage("can't read " + args.replay.string());
        std::stringstream text;
        text << in.rdbuf();
        fixed = parse_sequence(text.str());
    }
    if (!args.seeded) args.seed = std::random_device{}() % 1000000;

    std::string why;
    auto folders = FolderMount::make(args.kind, why);
    if (!folders) {
        std::cout << "SKIPPED: no " << kind_name(args.kind) << " folder on this machine: " << why << std::endl;
        return UNAVAILABLE;
    }
    testing_support::become_subreaper();
    Settings settings;
    settings.mode = args.mode;
    settings.kind = args.kind;
    settings.folders = folders->root();
    settings.program = args.program;
    settings.verbose = args.verbose;

    const auto started = std::chrono::steady_clock::now();
    int failures = 0, ops = 0, kills = 0, applied = 0, during = 0, limited = 0;
    std::map<std::string, Outcome::Counted> draws;
    const int count = fixed.empty() ? args.sequences : 1;
    std::cout << "model trials: " << count << " sequence(s) of " << (fixed.empty() ? args.ops : static_cast<int>(fixed.size()))
              << " operations on the " << kind_name(args.kind) << " kind of folder, "
              << (args.mode == Mode::program ? "through the program" : "in-process")
              << (fixed.empty() ? ", seeds from " + std::to_string(args.seed) : std::string()) << std::endl;
    for (int i = 0; i < count; ++i) {
        const std::uint64_t seed = args.seed + static_cast<std::uint64_t>(i);
        std::vector<Op> sequence = fixed;
        if (sequence.empty()) {
            std::mt19937_64 random(seed);
            sequence = draw_sequence(random, args.ops, args.kind, [&](OpKind kind, bool in_folder) {
                return hooks_called(kind, args.kind, in_folder);
            });
        }
        if (!args.keep.empty()) settings.keep_logs = args.keep / ("seed-" + std::to_string(seed));
        const Outcome outcome = run_sequence(sequence, settings);
        for (const auto& [what, counted] : outcome.draws) {
            draws[what].drawn += counted.drawn;
            draws[what].landed += counted.landed;
        }
        ops += outcome.steps;
        applied += outcome.applied;
        kills += outcome.kills;
        during += outcome.during_edits;
        limited += outcome.git_limited;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::cout << "[" << (i + 1) << "/" << count << "] " << (fixed.empty() ? "seed " + std::to_string(seed) : "replay")
                  << ": " << (outcome.problems.empty() ? "held" : "FAILED " + outcome.signature()) << " ("
                  << outcome.steps << " steps, " << outcome.kills << " kills; " << static_cast<int>(seconds)
                  << " s so far)" << std::endl;
        if (!fixed.empty()) {
            std::string landed;
            for (const std::string& draw : outcome.landed) landed += (landed.empty() ? "" : ", ") + draw;
            std::cout << "  the draws that landed: " << (landed.empty() ? "none" : landed) << std::endl;
        }
        if (outcome.problems.empty()) continue;
        ++failures;
        std::cout << "FAILED " << (fixed.empty() ? "seed " + std::to_string(seed) : std::string("replay")) << " on the "
                  << kind_name(args.kind) << " kind\n";
        // The sequence as it ran: its drawn moments as they resolved, what a replay takes.
        std::vector<Op> ran = outcome.ran;
        ran.insert(ran.end(), sequence.begin() + static_cast<std::ptrdiff_t>(std::min(ran.size(), sequence.size())),
                   sequence.end());
        print_failure(ran, outcome);
        sequence = ran;
        if (fixed.empty())
            std::cout << "  replay: scripts/model-trials.sh --seed " << seed << " --ops " << args.ops << " --kind "
                      << kind_name(args.kind) << (args.mode == Mode::program ? " --program" : "") << "\n";
        if (args.reduce) {
            std::cout << "  reducing..." << std::endl;
            const auto shortest = reduce(sequence, outcome, settings, 2, 300, [](const std::vector<Op>& smaller) {
                std::cout << "    down to " << smaller.size() << " operations" << std::endl;
            });
            const Outcome again = run_sequence(shortest, settings);
            std::cout << "  the shortest sequence that still fails (" << shortest.size() << " operations, "
                      << (again.problems.empty() ? "did not fail again" : again.signature()) << "):\n";
            std::istringstream lines(to_text(shortest));
            for (std::string line; std::getline(lines, line);) std::cout << "    " << line << "\n";
            for (const std::string& problem : again.problems) std::cout << "    => " << problem << "\n";
        }
        std::cout << std::flush;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Each kind of draw on the operations that applied, and how often it landed: one line each, which
    // scripts/model-trials.sh sums over its batches.
    Outcome::Counted edits, cuts;
    for (const auto& [what, counted] : draws) {
        std::cout << "model trials draw: " << what << " = " << counted.drawn << " drawn, " << counted.landed
                  << " landed" << std::endl;
        if (what.starts_with("kill ")) cuts.drawn += counted.drawn, cuts.landed += counted.landed;
        if (what.starts_with("edit at ") || what.starts_with("edit by time")) edits.drawn += counted.drawn, edits.landed += counted.landed;
    }
    std::cout << "model trials summary: " << count << " sequences, " << ops << " operations (" << applied
              << " applied), " << kills << " kills, " << during << " edits during operations, " << limited
              << " git time limits, " << failures << " faults found, " << static_cast<int>(seconds) << " s; "
              << "edits during operations " << edits.landed << " of " << edits.drawn << " drawn landed, kills "
              << cuts.landed << " of " << cuts.drawn << " drawn landed" << std::endl;
    return failures == 0 ? 0 : 1;
}

}  // namespace model_trials_main
}  // namespace

int main(int argc, char** argv) {
    try {
        return model_trials_main::main_body(argc, argv);
    } catch (const std::exception& e) {
        std::cout << "FAILED: " << e.what() << std::endl;
        return 1;
    }
}
