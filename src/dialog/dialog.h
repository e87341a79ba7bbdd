// Native dialogs: the identity of the running executable, which the file pickers consult. Only
// what start-up uses is declared so far, with an honest default.
//
// Thread-safety: the hook may be called and set from any thread; LAUNCH_EXECUTABLE is set once
// (the first `remember` wins) and read from any thread.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>

#include "lib/hook.h"

namespace dialog {

// Which file on which device: enough to tell the executable apart from any other file.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The file identity of the running executable, or nothing when it cannot be read.
// Default: nothing, and a debug line says so.
extern tolvane::Hook<std::optional<FileIdentity>()> executable_identity;

// The once-only record of the executable's identity at launch.
class LaunchExecutable {
public:
    // Keeps `identity` when nothing is kept yet; answers whether it was kept.
    bool remember(FileIdentity identity);
    std::optional<FileIdentity> get() const;

private:
    mutable std::mutex mutex_;
    std::optional<FileIdentity> identity_;
};
extern LaunchExecutable LAUNCH_EXECUTABLE;

}  // namespace dialog
