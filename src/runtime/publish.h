// Publishing a filled staging folder as an install folder: the previous install is kept aside
// until the new one is in place, so a failed install never leaves half a program where the
// working one was.
//
// Thread-safety: blocking file-system work with no lock; one publish per install folder at a time
// is the caller's to ensure.
#pragma once

#include <filesystem>

#include "lib/result.h"

namespace runtime {

// ".<install folder's name, or tool>.old.<pid>" beside `install_dir`.
std::filesystem::path backup_dir_for(const std::filesystem::path& install_dir);

// Replaces `install_dir` by `staging`. Steps: a leftover backup is removed; with no install folder
// the staging folder is renamed into place; else the install folder is renamed to the backup,
// then the staging folder into place, then the backup removed. Errors: "invalid runtime dir" (no
// parent; nothing touched), "publish runtime: <why>" (staging removed; a previous install is moved
// back), "stage old runtime: <why>" (staging removed; previous install untouched).
tolvane::Status publish_dir(const std::filesystem::path& staging, const std::filesystem::path& install_dir);

// Removes the download quarantine mark where the system has one. Linux has none: it does nothing
// and starts no program.
void strip_quarantine(const std::filesystem::path& folder);

}  // namespace runtime
