// The version of `workspace.json` this build reads and writes, and the switch that turns state
// saving off once a record from a newer build has been met: the store that reads a record flips
// it, the saving of windows reads it.
//
// Thread-safety: the saving-off flag is atomic; both functions may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>

namespace project_records {

// The newest `workspace.json` version this build reads and writes.
inline constexpr std::uint32_t WORKSPACE_FILE_VERSION = 3;

// A state file at `path` was written by a newer build (its `version` is above what this build
// writes): logs a warning and turns state saving off for the rest of the run, so the newer file is
// never replaced by an older build's idea of it. Never fails.
void mark_state_unsupported(const std::filesystem::path& path, std::uint64_t version);

// True once `mark_state_unsupported` has been called in this process; nothing clears it.
bool state_saving_off();

}  // namespace project_records
