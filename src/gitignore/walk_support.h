// What the directory walker needs of the gitignore component beyond its contract: reading a rule
// file with the reason it failed (a missing file is normal, an unreadable one is reported), and
// the repository whose `.git` entry sits in one given folder.
//
// Thread-safety: plain functions over the file system; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "gitignore/gitignore.h"

namespace gitignore {

// Reads the whole file into `out`; answers 0 or the errno of the failure.
int read_rule_file(const std::filesystem::path& file, std::string& out);
// The repository whose `.git` entry is in `top` itself (parents are not looked at).
std::optional<Repository> repository_in(const std::filesystem::path& top);

}  // namespace gitignore
