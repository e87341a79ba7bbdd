// The folders under which removable drives and network shares are mounted: a path below one of
// them whose mount is gone is on a drive that is not connected.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <filesystem>
#include <vector>

#include "lib/hook.h"

namespace platform {

// "/Volumes", "/media/$USER", "/run/media/$USER", "/media", "/mnt", in that order; the two with
// the user are left out when USER is unset, empty, ".", ".." or holds a "/". Tests replace it.
extern tolvane::Hook<std::vector<std::filesystem::path>()> volume_roots;

}  // namespace platform
