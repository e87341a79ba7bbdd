// Creating a session: a worktree of the workspace's private repository in a folder of its own
// under the workspace's `sessions` folder, on a new branch, forked from a fresh snapshot of the
// folder onto `main`. Progress goes to the creating window as `session:create:progress`
// {files_seen, folder, total}, from the snapshot's thread and from the checkout's reader; a
// creation still snapshotting is stopped through `cancel_create_session`.
//
// Thread-safety: `create_session_for_label` blocks (git, the snapshot, the main-branch lock) and
// runs on pool threads. It holds the gitdir's `main_txn_lock` from before the snapshot to its
// answer, and takes the window map's lock and the cancel-flag map's lock only for a lookup or a
// change. `cancel_create_session` touches only the flag map. `slugify` and the classifiers are
// pure.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ground/result.h"
#include "lib/conversation.h"

namespace tolvane {
struct AppState;
}

namespace sessions {

// The answer of a creation.
struct SessionInit {
    std::string id;
    std::string name;
    std::string worktree_path;
};
// `id`, `name`, `worktree_path`, in this order (texts decoded with replacement).
nlohmann::ordered_json to_json(const SessionInit& init);

// What forking from `main` gives the new session.
struct SessionFork {
    std::optional<std::string> fork_point;
    bool baseline_pending = false;
};

// Why the folder's snapshot failed during a creation.
enum class SnapshotFailure {
    Cancelled,         // "Snapshot cancelled": the creation answers "cancelled"
    ForkFromBaseline,  // a file-system failure, `main` holds a real snapshot: go on, baseline pending
    FailNoBaseline,    // a file-system failure, no real snapshot: "workspace_prepare_failed"
    FailNotTheFolder,  // any other failure: "workspace_prepare_failed"
};
// "Cancelled", "ForkFromBaseline", … as logged.
std::string_view name_of(SnapshotFailure failure);
// The outcome reported to file-system telemetry: "failed", "degraded_to_baseline_pending",
// "failed_no_baseline", "failed".
std::string_view telemetry_outcome(SnapshotFailure failure);
// The class of a snapshot's failure text, given whether `main` holds a real baseline.
SnapshotFailure classify_snapshot_failure(std::string_view error, bool main_has_real_baseline);

// The most bytes a slug keeps: git fails on ref names longer than a file name may be.
inline constexpr std::size_t MAX_SLUG_BYTES = 60;

// The slug of a session's branch: `name` fully lower-cased, every character that is neither
// alphabetic nor a number (general categories Nd, Nl, No) made "-", runs of "-" collapsed and
// none at either end; then cut to at most MAX_SLUG_BYTES at a character boundary, less a trailing
// "-". Empty for a name without letters or digits. Invalid UTF-8 counts as separators.
std::string slugify(std::string_view name);

// "session/<slug>-<first six hex digits of the uuid>" for a hyphenated lower-case `uuid`.
std::string session_branch(std::string_view name, std::string_view uuid);

// Creates a session for the window `label`: `name` as given (none: the numbered default name,
// counted in the window's `auto_named_sessions`), `conversations` taken over when they have an
// open tab (else one new "New chat"). Registers it at the end of the window's sessions (the
// active session is not changed), saves the window list and answers its SessionInit.
// Errors: "Window not found", "No working directory set" and "The window left the folder while
// its session was created" tagged "[rs:sessions::create_session_for_label] "; untagged: the
// `sessions` folder's and the private repository's set-up texts, "poisoned lock: another task
// failed inside", "cancelled", "workspace_prepare_failed", the snapshot task's failure, and the
// git runner's texts of "worktree add" and "checkout --progress", the write texts of the
// creation's note (sessions/session_changes.h). Whatever part of the fork fails once the worktree
// is being added, the worktree and branch are removed again before the answer, and so is a session
// whose window went away meanwhile; a kill does not wait for that, and the next start does it.
tolvane::Result<SessionInit> create_session_for_label(tolvane::AppState& app, const std::string& label,
                                                      const std::optional<std::string>& name,
                                                      std::optional<tolvane::Conversations> conversations);

// Sets the cancel flag of the creation registered under `path` (the workspace folder exactly as
// the window holds it), if any. Error: "poisoned lock: another task failed inside" (never in
// this build: the map's lock is not poisoned by a failed holder).
tolvane::Status cancel_create_session(tolvane::AppState& app, const std::string& path);

}  // namespace sessions
