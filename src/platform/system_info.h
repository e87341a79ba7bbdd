// Facts about this machine that the on-device models need: its total memory (which model fits)
// and the free space of the disk that holds a folder (whether a download fits).
//
// Thread-safety: every function may be called from any thread; both hooks block only for one
// system call. Tests replace the hooks to inject memory and free space.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "ground/result.h"
#include "lib/hook.h"

namespace platform {

// The machine's total memory in bytes (`sysinfo`: total RAM times its unit). Error: the system's
// text of the failed call.
tolvane::Result<std::uint64_t> read_total_memory();

// The bytes an unprivileged user may still write on the disk holding `folder` (`statvfs`: free
// blocks for users times the fragment size). On failure the warning "tolvane model: cannot list
// disks: <system text>" is logged and none answered.
extern tolvane::Hook<std::optional<std::uint64_t>(const std::filesystem::path& folder)> free_disk_bytes;

}  // namespace platform
