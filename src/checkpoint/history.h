// A session's History: one row per checkpoint commit on the branch since the fork point (newest
// first, machine-only and empty-baseline commits left out, name overrides shown in place of the
// message), each judged saved when `main` already holds its content, and a last "Session created"
// row; and how many commits came after a checkpoint.
//
// Thread-safety: read-only; each call opens its own handle; runs on pool threads; takes no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "checkpoint/checkpoint.h"
#include "ground/result.h"

namespace checkpoint {

// Errors: `open_repo`'s text, "Repository HEAD is not on a branch", "Invalid checkpoint ref",
// libgit2's text.
tolvane::Result<std::vector<Checkpoint>> list_checkpoints(const std::filesystem::path& gitdir, const std::string& worktree,
                                                          const std::optional<std::string>& fork_point);

// Errors as above, and "Checkpoint '<id>' not found", "Checkpoint '<id>' is not on this session's
// history".
tolvane::Result<std::uint64_t> count_changes_since(const std::filesystem::path& gitdir, const std::string& worktree,
                                                   const std::string& checkpoint_id,
                                                   const std::optional<std::string>& fork_point);

}  // namespace checkpoint
