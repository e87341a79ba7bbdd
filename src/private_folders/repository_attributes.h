// The private repository's own attributes file, `info/attributes` in its gitdir: what every
// private repository holds there, whether the git runner made it or the first run adopted it from
// an earlier layout.
//
// Thread-safety: pure constant; the write may run on any thread (one file, written atomically).
#pragma once

#include <filesystem>
#include <string_view>

#include "ground/result.h"

namespace private_folders {

// The private repository's own attributes, read by libgit2 and the git program before any
// `.gitattributes` of the folder: no line-end, keyword, filter or encoding conversion, so a snapshot
// stores the folder's bytes unchanged and a restore writes them back the same.
inline constexpr std::string_view STORE_AS_IS_ATTRIBUTES = "* -text -ident -filter -eol -working-tree-encoding\n";
// Writes STORE_AS_IS_ATTRIBUTES as `info/attributes` unless the file holds exactly that already.
// Error: write_atomic's text.
tolvane::Status keep_files_as_they_are(const std::filesystem::path& gitdir);

}  // namespace private_folders
