// The folder every crash trial starts from: a user's folder of a few hundred files with its private
// repository, two sessions with changes (one with a checkpoint history, one with work not yet
// checkpointed) and a folder that moved on after both forked, all made through the built program.
//
// It is built once per run in a temporary HOME and copied aside; each trial puts that copy back at
// the same place (git worktrees and the app's records hold absolute paths), so every trial starts
// from the same bytes.
//
// Thread-safety: one thread (the driver runs its trials one after the other).
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "support/app_process.h"
#include "support/temp_home.h"

namespace crash_trials {

// The session ids, worktrees and checkpoints the fixture made; the operations name them.
struct FixtureNames {
    std::filesystem::path folder;  // the user's folder
    std::filesystem::path gitdir;  // its private repository
    std::string window;            // the label of the window showing the folder
    std::string alpha_id;          // the session with two checkpoints
    std::filesystem::path alpha_worktree;
    std::string beta_id;  // the session with a checkpoint and unsaved edits, behind the folder
    std::filesystem::path beta_worktree;
    std::string first_checkpoint;   // Alpha's older checkpoint
    std::string second_checkpoint;  // Alpha's newer one
    std::string discarded_file;     // a file the newer checkpoint changed (relative)
};

// A running app with a client attached to the folder's window.
struct RunningApp {
    std::unique_ptr<testing_support::AppProcess> process;
    std::string window;
};

class Fixture {
public:
    // Builds the fixture with `program` (empty: the built app), which every start then runs; throws
    // std::runtime_error with what failed.
    explicit Fixture(std::filesystem::path program);
    ~Fixture();
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;

    const FixtureNames& names() const { return names_; }
    const testing_support::TempHome& home() const { return home_; }

    // Puts the fixture's bytes back where the trials run.
    void reset() const;
    // Starts the app on the fixture, with `env` added to its environment, and opens (or finds) the
    // folder's window.
    RunningApp start(const std::map<std::string, std::string>& env = {}) const;

private:
    testing_support::TempHome home_;
    std::filesystem::path program_;
    std::filesystem::path saved_;  // the copy a reset puts back
    FixtureNames names_;
};

// One command through a fresh client of `app`'s window; throws std::runtime_error naming the
// command and its error text when it fails or does not answer within `limit`.
nlohmann::json call_ok(const RunningApp& app, const std::string& command, const nlohmann::json& args,
                       std::chrono::milliseconds limit = std::chrono::seconds(120));

// `git --git-dir <gitdir> <args...>`, its output less the final line feeds; throws when git fails.
std::string git_in(const std::filesystem::path& gitdir, const std::vector<std::string>& args);

}  // namespace crash_trials
