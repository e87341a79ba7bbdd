// A tool delivered "upstream": installed from its ecosystem's package registry (npm or uv) rather
// than from an archive of its own. This is what the npm and the uv roads take from the manifest
// entry the installer resolved, and how long either road lets its package manager run.
//
// Thread-safety: a plain record; the hook may be called and set from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "lib/hook.h"

namespace runtime {

struct UpstreamPackage {
    std::string tool;                      // the tool id (install folder and stamp name)
    std::optional<std::string> package;    // the manifest source's `package`
    std::optional<std::string> bin;        // the manifest source's `bin`: the installed command
    std::string version;                   // the chosen version
    std::optional<std::string> integrity;  // the version's `integrity`, only logged
};

// How long npm or uv may take to install one package before its whole process group is stopped
// and the install fails as timed out. Generous: a large package over a slow connection still
// fits; it only keeps a package manager that hangs from holding the install for ever.
// Default: 10 minutes; a hook so tests can shorten it.
extern tolvane::Hook<std::chrono::milliseconds()> upstream_install_limit;

}  // namespace runtime
