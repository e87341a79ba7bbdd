// Unpacking of gzip-compressed tar archives (libarchive) into a staging folder, and the archive
// road's unpack-and-publish step.
//
// Rules: file modes (set-uid, set-gid, group-write and others-write bits cleared) and
// modification times come from the archive; owners never do. An entry with a ".." component, an
// absolute path or a path through a symbolic link, a device node or a pipe, and a link whose target
// is absolute or leads out of the folder (`tolvane::archives::refused_entry`) fails the whole
// unpack, so nothing lands outside the folder and nothing but files, folders and links inside it.
//
// Thread-safety: blocking file-system work; one unpack per target folder at a time is the
// caller's to ensure (the install registry, the shipped runtimes' unpack locks).
#pragma once

#include <filesystem>
#include <string_view>

#include "ground/result.h"
#include "lib/unpack_limits.h"

namespace runtime {

// The most one archive may unpack (500,000 entries, 32 GiB), shared with the app update.
using UnpackLimits = tolvane::archives::UnpackLimits;

// Unpacks the archive held in `data` into the existing folder `into`. Error: "extract: <why>",
// among them "extract: too many entries (over <N>)" and "extract: too large unpacked (over <N>
// bytes)" past `limits` (what was unpacked then stays in `into`).
tolvane::Status extract_into(std::string_view data, const std::filesystem::path& into, UnpackLimits limits = {});
// The same from a file, read as it unpacks. Error: "extract: <why>".
tolvane::Status extract_file_into(const std::filesystem::path& archive, const std::filesystem::path& into,
                                  UnpackLimits limits = {});

// ".<install folder's name, or tool>.tmp.<pid>" beside `install_dir`.
std::filesystem::path staging_dir_for(const std::filesystem::path& install_dir);

// Creates the parent of `install_dir`, repairs what a killed install of it left
// (`put_back_interrupted_install`), empties and creates the staging folder (held until the publish
// ends), unpacks `data` there and publishes it with `publish_dir`. Errors: "invalid runtime dir", "create runtime dir:
// <why>", "create temp dir: <why>", "extract: <why>" (the staging folder then stays; the next
// attempt removes it), and `publish_dir`'s texts.
tolvane::Status extract_tree(std::string_view data, const std::filesystem::path& install_dir);

}  // namespace runtime
