// Taking back what one checkpoint did to one file: the file put back as the checkpoint's first
// parent had it (or removed when the parent had none), then recorded as a new checkpoint
// "Reverted <name>".
//
// Thread-safety: blocks; pool threads only, under the git runner's lock of the work tree.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "checkpoint/checkpoint.h"
#include "lib/result.h"

namespace checkpoint {

// The new checkpoint, or none when nothing differed from the branch's last checkpoint.
tolvane::Result<std::optional<Checkpoint>> discard_file(const std::filesystem::path& gitdir, const std::string& worktree,
                                                        const std::string& checkpoint_id, const std::string& file_path);

}  // namespace checkpoint
