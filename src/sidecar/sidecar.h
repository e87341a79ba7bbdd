// The sidecar slot: the one running Node.js agent host, if any. The slot lives in AppState behind
// its fair asynchronous lock; starting, writing and stopping are added with the sidecar process.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "process/process.h"

namespace sidecar {

// One started sidecar.
struct SidecarHandle {
    // The child; its stdin pipe is the writer. Dropping the handle closes stdin and neither kills
    // the process nor waits for it (the reaper collects it when it ends).
    process::Child child;
    // Provider ids whose CLI path this process has been told with `set_bin`.
    std::set<std::string> bins_told;
    std::uint64_t generation = 0;
};

struct Sidecar {
    // The generation of the sidecar started last; never cleared.
    std::optional<std::uint64_t> current_generation;
    // The generation whose stop was requested last; the output reader compares it with its own to
    // tell a requested stop from a crash. Never cleared.
    std::optional<std::uint64_t> stop_requested;
    // Present while a sidecar runs and the core may write to it.
    std::optional<SidecarHandle> handle;
};

}  // namespace sidecar
