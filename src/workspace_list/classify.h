// What a listed workspace's folder is now: there and a folder, gone, unreadable, or on a volume
// that is not mounted (or in a cloud-synced folder) and so out of reach. Opening a folder, a pick
// of a listed workspace in the menus and the deep links ask it before they act.
//
// Thread-safety: a pure function of the file system; safe on any thread. It reads file status only
// (following symbolic links), but that can block for as long as a slow or hung volume takes, so it
// never runs under a lock.
#pragma once

#include <filesystem>
#include <string_view>

namespace workspace_list {

enum class RecentTarget {
    Available,     // an existing folder
    Missing,       // nothing there, or not a folder, and not on an unmounted volume or a cloud folder
    Inaccessible,  // its status cannot be read for a reason other than absence (permission, I/O)
    Unreachable,   // nothing there, and it lies on a volume that is not mounted or in a cloud folder
};

// The class of `folder`:
// 1. its status (links followed) reads: Available for a folder, else Missing;
// 2. it fails for any reason other than absence: Inaccessible;
// 3. absent: the nearest ancestor whose status reads (parent first) decides: when it is one of
//    `platform::volume_roots()` itself (compared component by component), Unreachable; otherwise,
//    and when no ancestor reads, Unreachable when the path's text lies in a cloud-synced folder
//    (`references::detect_cloud_kind`), else Missing.
RecentTarget classify_recent_target(const std::filesystem::path& folder);

// "available", "missing", "inaccessible" or "unreachable", for log lines and test names.
std::string_view recent_target_name(RecentTarget target);

}  // namespace workspace_list
