// One model trial: a sequence of operations run on a real private repository, real session
// worktrees and a real folder, each step checked against what the model says must hold (the list
// is in model_trials_main.cpp), and the reduction of a failing sequence to its shortest part that
// still fails.
//
// Thread-safety: one thread; the process must be the child subreaper of what the app leaves
// running (`testing_support::become_subreaper`) and run no other thread (the in-process app is
// forked from it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/sequence.h"

namespace testing_support {
class CaselessMount;
class PassthroughFolder;
class TempDir;
}  // namespace testing_support

namespace model_trials {

// Where the user's folders of a run are made, on the kind of file system asked for: the temporary
// folder's own (`plain`), a case-insensitive exFAT image through FUSE without unnamed files and
// exchange renames (`caseless`), or a FUSE passthrough whose every write waits (`slow`: a slow USB
// stick, no exchange renames or unnamed files either). Mounted for the run and taken away with it.
class FolderMount {
public:
    // Null with `why` when the kind cannot be made on this machine.
    static std::unique_ptr<FolderMount> make(FolderKind kind, std::string& why);
    ~FolderMount();
    FolderMount(const FolderMount&) = delete;
    FolderMount& operator=(const FolderMount&) = delete;
    // Where the folders go (empty for `plain`: each trial's own temporary folder).
    const std::filesystem::path& root() const { return root_; }

private:
    FolderMount();
    std::unique_ptr<testing_support::TempDir> scratch_;
    std::unique_ptr<testing_support::CaselessMount> caseless_;
    std::unique_ptr<testing_support::PassthroughFolder> slow_;
    std::filesystem::path root_;
};

struct Settings {
    Mode mode = Mode::in_process;
    FolderKind kind = FolderKind::plain;
    // Where the user's folders of the sequences are made: the temporary folder's file system, or
    // the root of the mount of the kind asked for.
    std::filesystem::path folders;
    std::filesystem::path program;  // the built app (program mode)
    // Where a sequence's logs are kept (the app's log, the steps), and for a failing one the
    // sequence as it ran, the folder, the private repository and the sessions' worktrees; empty:
    // nowhere.
    std::filesystem::path keep_logs;
    bool verbose = false;  // each step on standard output
};

// What one run of a sequence found.
struct Outcome {
    int steps = 0;    // steps run (an operation that did not apply counts)
    int applied = 0;  // steps that did something
    int kills = 0;
    int git_limited = 0;
    int during_edits = 0;  // edits made while an operation ran
    // Each kind of draw ("kill at on_restore_write", "edit during: rename", "edit: git-stash"): how
    // often a step that applied drew it, and how often it landed (a kill that cut its operation
    // before the answer, an edit made).
    struct Counted {
        int drawn = 0;
        int landed = 0;
    };
    std::map<std::string, Counted> draws;
    // The draws that landed, as "<step> kill <hook>", "<step> during <hook>" (a hook's name, or
    // "after" for a moment by time), "<step> down".
    std::vector<std::string> landed;
    // The steps as they ran, their drawn moments resolved (what a replay of the run takes).
    std::vector<Op> ran;
    // The first step whose checks failed (from 0), what it was and what failed; none when every
    // check held.
    std::optional<int> failed_step;
    std::string failed_op;
    std::vector<std::string> problems;
    // The kind of the first problem ("[lost-edit]" and the like): what the reduction keeps failing.
    std::string signature() const;
};

Outcome run_sequence(const std::vector<Op>& ops, const Settings& settings);

// The shortest part of `ops` found to fail the way `failed` did (delta debugging over the list,
// each candidate run afresh up to `attempts` times, as a kill after a delay may land elsewhere),
// within `budget` runs. `progress` hears of each smaller one found.
std::vector<Op> reduce(const std::vector<Op>& ops, const Outcome& failed, const Settings& settings, int attempts,
                       int budget, const std::function<void(const std::vector<Op>&)>& progress);

}  // namespace model_trials
