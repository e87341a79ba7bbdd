// Extended attributes: reading one named attribute of a file, as other programs (a sync client)
// leave them on their files and folders.
//
// Thread-safety: stateless; safe on any thread.
#pragma once

#include <filesystem>
#include <string>

#include "platform/dirfd.h"

namespace platform {

// The value of the extended attribute `name` of `path`, following symbolic links. Linux only
// accepts names with a namespace ("user.", "trusted.", ...); any other name fails with the
// system's refusal. Errors carry the system error: no such attribute is ENODATA ("No data
// available (os error 61)"), a file system without attributes ENOTSUP; a path or a name holding a
// NUL byte is refused with EINVAL before any system call (it would otherwise name a shorter path).
SysResult<std::string> read_xattr(const std::filesystem::path& path, const std::string& name);

}  // namespace platform
