// Checkpoints: the per-turn commit of a conversation's working folder and the switch that turns
// checkpointing off for a folder. The commit itself (`checkpoint_changes`) is a seam until the
// checkpoint component is built; its default fails honestly, so nothing records a checkpoint id
// that no commit stands behind.
//
// Thread-safety: every function may be called from any thread. `checkpoint_changes` blocks (git
// work) and is called only from background tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lib/hook.h"
#include "lib/result.h"

namespace checkpoint {

// How many files a checkpoint created, modified and deleted.
struct ChangeCounts {
    std::uint64_t created = 0;
    std::uint64_t modified = 0;
    std::uint64_t deleted = 0;
    bool operator==(const ChangeCounts&) const = default;
};

// One checkpoint commit, as the transcript hooks report it.
struct Checkpoint {
    std::string id;
    std::vector<std::string> files;
    std::optional<ChangeCounts> changes;
    bool operator==(const Checkpoint&) const = default;
};

// No `checkpoint` when nothing changed, the worktree vanished, or the snapshot ran over its
// budget (then `over_budget` is set).
struct CreateCheckpointResult {
    std::optional<Checkpoint> checkpoint;
    bool over_budget = false;
};

// {"created":…,"deleted":…,"modified":…}
nlohmann::json to_json(const ChangeCounts& counts);

inline constexpr const char* NOT_AVAILABLE = "checkpoint commits are not available yet";

// Commits the folder (a session worktree or a workspace folder) with `message`; `files` may be
// empty (the whole folder). Default: fails with NOT_AVAILABLE and commits nothing.
extern tolvane::Hook<tolvane::Result<CreateCheckpointResult>(
    const std::string& folder, const std::vector<std::string>& files, const std::string& message)>
    checkpoint_changes;

// Index writes of the checkpoint code in progress: raised once the checkpoint index lock is held,
// lowered when it is released. The git runner only reads it: while it is not zero an `index.lock`
// may be a live one and is never swept.
extern std::atomic<std::uint64_t> INDEX_WRITES_IN_FLIGHT;

// True when the user switched checkpointing off for exactly this folder path in this run
// (`AppState::checkpoints_skipped`); false when no application state is registered.
bool is_checkpointing_skipped(const std::string& folder);

}  // namespace checkpoint
