// The folder every crash trial starts from, made through the built program in one of two layouts:
// `sessions`, a user's folder of a few hundred files with its private repository, two sessions
// with changes (one with a checkpoint history, one with work not yet checkpointed) and a folder
// that moved on after both forked; `photos`, a folder of photos and notes whose user replaced every
// photo and changed the notes after two sessions forked, one of which changed the same notes (its
// Pull answered a text conflict, which the resolution trials resolve) and one of which added a
// file of its own (its Pull writes every photo).
//
// The user's folder lies on one of three kinds of folder: the temporary folder's own file system,
// a case-insensitive exFAT image through FUSE without unnamed files (`caseless`), or the tests'
// FUSE passthrough over such an image (`stacked`: a FUSE mount with no block device of its own,
// whose mount type says nothing of what the disk below keeps), mounted for the fixture's whole
// life (support/caseless_mount.h). The private repository, the sessions and
// the rest of the app's data stay in the temporary folder, as a user's folder on a USB stick
// would have them.
//
// It is built once per run in a temporary HOME and copied aside; each trial puts that copy back at
// the same place (git worktrees and the app's records hold absolute paths), the user's folder file
// by file on its own mount, so every trial starts from the same bytes.
//
// Thread-safety: one thread (the driver runs its trials one after the other).
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/app_process.h"
#include "support/temp_home.h"

namespace testing_support {
class CaselessMount;
}

namespace crash_trials {


// Where the user's folder lies.
enum class FolderKind {
    plain,     // the temporary folder's file system ("default")
    caseless,  // an exFAT image through FUSE: case-insensitive, no unnamed files ("caseless")
    stacked,   // the tests' passthrough over such an image ("stacked")
};
// "default", "caseless" or "stacked".
const char* kind_name(FolderKind kind);
// The kind of that name; none for any other.
std::optional<FolderKind> kind_from_name(const std::string& name);

// What the fixture holds (see the file comment).
enum class Layout { sessions, photos };

// The session ids, worktrees and checkpoints the fixture made; the operations name them.
struct FixtureNames {
    std::filesystem::path folder;     // the user's folder
    std::filesystem::path gitdir;     // its private repository
    std::filesystem::path worktrees;  // the folder holding the session worktrees
    std::string window;               // the label of the window showing the folder

    // The sessions layout.
    std::string alpha_id;  // the session with two checkpoints
    std::filesystem::path alpha_worktree;
    std::string beta_id;  // the session with a checkpoint and unsaved edits, behind the folder
    std::filesystem::path beta_worktree;
    std::string first_checkpoint;   // Alpha's older checkpoint
    std::string second_checkpoint;  // Alpha's newer one
    std::string discarded_file;     // a file the newer checkpoint changed (relative)
    std::string changed_file;       // a file Alpha changed, which its Save writes (relative)
    std::string deleted_file;       // a file Alpha deleted, which its Save removes (relative)
    std::string untouched_file;     // a file no session and no Save changes (relative)

    // The photos layout.
    std::string gamma_id;  // the session whose Pull answered a text conflict
    std::filesystem::path gamma_worktree;
    std::string conflict_target;  // the conflict's `target`
    std::string conflict_path;    // the conflicted file (relative)
    std::string resolved_text;    // the user's resolution of it
    std::string delta_id;         // the session whose Pull writes every photo
    std::filesystem::path delta_worktree;
    std::vector<std::string> photos;  // the photos (relative): "photos/p<n>.jpg" at index n
};

// The bytes of photo `n` in its `version` (0 as the sessions forked, 1 as the user replaced it,
// 2 and up for later edits): 2 MiB that no text test takes for text.
std::string photo_bytes(int n, int version);

// A running app with a client attached to the folder's window.
struct RunningApp {
    std::unique_ptr<testing_support::AppProcess> process;
    std::string window;
};

class Fixture {
public:
    // Builds the fixture with `program` (empty: the built app), which every start then runs; throws
    // std::runtime_error with what failed. A caseless or stacked folder this machine cannot make
    // throws `Unavailable`.
    Fixture(std::filesystem::path program, Layout layout, FolderKind kind);
    ~Fixture();
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;

    struct Unavailable : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    const FixtureNames& names() const { return names_; }
    const testing_support::TempHome& home() const { return home_; }
    Layout layout() const { return layout_; }
    FolderKind kind() const { return kind_; }

    // Puts the fixture's bytes back where the trials run.
    void reset() const;
    // Starts the app on the fixture, with `env` added to its environment, and opens (or finds) the
    // folder's window.
    RunningApp start(const std::map<std::string, std::string>& env = {}) const;

private:
    void build_sessions(RunningApp& app);
    void build_photos(RunningApp& app);

    testing_support::TempHome home_;
    Layout layout_;
    FolderKind kind_;
    std::unique_ptr<testing_support::CaselessMount> mount_;  // the caseless or stacked kind's file system
    std::filesystem::path program_;
    std::filesystem::path saved_;  // the copies a reset puts back: "home", and "folder" on a mount
    FixtureNames names_;
};

// One command through a fresh client of `app`'s window; throws std::runtime_error naming the
// command and its error text when it fails or does not answer within `limit`.
nlohmann::json call_ok(const RunningApp& app, const std::string& command, const nlohmann::json& args,
                       std::chrono::milliseconds limit = std::chrono::seconds(120));

// `git --git-dir <gitdir> <args...>`, its output less the final line feeds; throws when git fails.
std::string git_in(const std::filesystem::path& gitdir, const std::vector<std::string>& args);

}  // namespace crash_trials
