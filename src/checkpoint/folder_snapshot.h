// The user's folder snapshotted onto `main` of its private repository: staged into the
// repository's own index (a whole walk, the listed paths, or what differs), committed with the old
// tip as only parent unless the tip already holds that tree. A Save stopped once its write into the
// folder was whole goes onto `main` first (`finish_interrupted_save`), so the old tip is then its
// merge; listed paths, which name where the folder differs from `main` as the caller knew it, then
// take in every path that merge changed (the user may have put a written file back since).
//
// Thread-safety: blocks; pool threads only. SNAPSHOT_MAIN_LOCK lets one folder snapshot of the
// whole process run at a time; it is a plain mutex released on every way out (an exception inside
// a walk leaves no mark that would stop later snapshots). Lock order: the git runner's path lock,
// then SNAPSHOT_MAIN_LOCK, then INDEX_LOCK.
#pragma once

#include <filesystem>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "checkpoint/snapshot.h"
#include "ground/result.h"

namespace checkpoint {

extern std::mutex SNAPSHOT_MAIN_LOCK;

// True when a commit was written onto `refs/heads/main`, false when the tip already held the tree.
// Errors: `open_repo`'s text, the walk's text, FOLDER_TOO_LARGE, "Snapshot cancelled", "main branch
// not found — gitdir not initialized", "Invalid main ref", libgit2's text.
tolvane::Result<bool> snapshot_folder_to_main(const std::filesystem::path& folder, const std::filesystem::path& gitdir,
                                              const SnapshotBudget& budget, const SnapshotScope& scope,
                                              const std::string& message, const CancelFlag& cancel,
                                              const Progress& progress);

// The command's `scope` argument: "cold" / {"cold":null}, "reconcile" / {"reconcile":null},
// {"paths":[…]}; the error names the allowed variants.
tolvane::Result<SnapshotScope> scope_from_json(const nlohmann::json& value);

}  // namespace checkpoint
