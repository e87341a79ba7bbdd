// A tool delivered "upstream": installed from its ecosystem's package registry (npm or uv) rather
// than from an archive of its own. This is what the npm and the uv roads take from the manifest
// entry the installer resolved.
//
// Thread-safety: a plain record.
#pragma once

#include <optional>
#include <string>

namespace runtime {

struct UpstreamPackage {
    std::string tool;                      // the tool id (install folder and stamp name)
    std::optional<std::string> package;    // the manifest source's `package`
    std::optional<std::string> bin;        // the manifest source's `bin`: the installed command
    std::string version;                   // the chosen version
    std::optional<std::string> integrity;  // the version's `integrity`, only logged
};

}  // namespace runtime
