// Bringing an older layout's files into this build's places. `copy` never overwrites, never
// follows a link it is given and never leaves a partial target: it fills a hidden staging item
// beside the target and renames it into place (refusing to replace anything that appeared
// meanwhile). The record of how far that has come is `Progress` (progress.h), kept in
// `install.json` by the machine state (machine/legacy_progress.h).
//
// Thread-safety: any thread. `copy` takes no lock; two copies of the same target must not run at
// once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>

#include "ground/result.h"
#include "legacy_layout/progress.h"
#include "lib/hook.h"

namespace legacy_layout {

// Copies a file or folder. Answers true when it made the target; false when the source is
// missing, is neither a file nor a folder, or anything exists at the target (a broken link
// included). A source that is itself a symbolic link is not followed: the earlier folder is
// outside input, and a link there would pull whatever folder it names into this build's data; it
// is passed over with the warning "legacy layout: <source> is a link; it is not copied" and
// answers false. With `file_limit`, a source file longer than that is passed over the same way
// ("legacy layout: <source> is larger than <limit>; it is not copied"): the target is a state
// file whose reader would refuse it. Errors name the source: "<source>: <os text>",
// "<source>: the target has no parent folder", "<source>: no folder for the copy: <os text>". The
// source is never changed. A copied regular file keeps its contents and permission bits only.
tolvane::Result<bool> copy(const std::filesystem::path& source, const std::filesystem::path& target,
                           std::uint64_t file_limit = std::numeric_limits<std::uint64_t>::max());

// The recursive worker: copies by the given file type (S_IFREG, S_IFLNK, else a folder); inner
// links stay links, other kinds are skipped with an info line. The first failure ends the copy.
tolvane::Status copy_entry(const std::filesystem::path& source, const std::filesystem::path& target, mode_t type);

// Test seam: called before each file-system step of `copy_entry` with the step ("mkdir", "list",
// "stat", "copy", "symlink") and the path; an error makes that step fail with its text.
// Default: no failure.
extern tolvane::Hook<tolvane::Status(std::string_view step, const std::filesystem::path& path)> fail_step;

// Removes one staging item (a folder with its contents); a failure is logged under the source's
// name and the item stays.
void remove_staging(const std::filesystem::path& path, const std::filesystem::path& source);

}  // namespace legacy_layout
