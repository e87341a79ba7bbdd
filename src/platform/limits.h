// The process's own limits: the start-up raises the soft limit on open descriptors to the hard
// limit, as desktop programs do, so that the descriptors the app holds for a large session (open
// logs, watchers, git's pack files, clients of the bridge) do not run into the low soft limit
// (1,024 on most systems) while the system would allow many more.
//
// Children inherit the raised limit (posix_spawn offers no step to lower it in the child alone).
//
// Thread-safety: may be called from any thread; the limit is the whole process's.
#pragma once

#include <cstdint>

#include "lib/result.h"

namespace platform {

struct DescriptorLimit {
    std::uint64_t soft_before = 0;
    std::uint64_t soft = 0;  // after the call
    std::uint64_t hard = 0;
};

// Sets the soft RLIMIT_NOFILE to the hard one (a hard limit of "unlimited" counts as the system's
// most per process, /proc/sys/fs/nr_open) and answers the limits. Error: "cannot raise the limit
// on open files: <system text>"; the limit is then unchanged.
tolvane::Result<DescriptorLimit> raise_descriptor_limit();

}  // namespace platform
