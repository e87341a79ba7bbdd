// What the directory walker needs of the gitignore component beyond its contract: reading a rule
// file with the reason it failed (a missing file is normal, an unreadable one is reported), the
// first line of a `.git` file, and the repository whose `.git` entry sits in one given folder.
//
// Every read here opens without waiting (O_NONBLOCK) and takes only regular files, so a pipe or a
// device among a work tree's names can neither block a walk nor feed it endless bytes.
//
// Thread-safety: plain functions over the file system; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "gitignore/gitignore.h"

namespace gitignore {

// git's own limit: a larger ignore file is passed over with a warning.
inline constexpr std::uint64_t MAX_RULE_FILE_BYTES = 100ull << 20;
// A `.git` file is a one-line pointer; no more of it is read.
inline constexpr std::size_t GIT_FILE_LINE_BYTES = 4096;

// Whether the last component may be a symbolic link: never for the ignore files of a work tree
// (git does not follow them either); yes for the global excludes file and `info/exclude`.
enum class Links { no, yes };

// Reads the whole file into `out`; answers 0 or the errno of the failure: EINVAL for anything but
// a regular file (a pipe, a device), ELOOP for a link when `links` is no, EFBIG (after the warning
// "ignoring excessively large pattern file: <file>") for one over MAX_RULE_FILE_BYTES.
int read_rule_file(const std::filesystem::path& file, std::string& out, Links links);
// The first line of a `.git` file (with its line feed, at most GIT_FILE_LINE_BYTES); none when it
// is a link, not a regular file, or cannot be opened.
std::optional<std::string> read_git_file_line(const std::filesystem::path& dot_git);
// The repository whose `.git` entry is in `top` itself (parents are not looked at).
std::optional<Repository> repository_in(const std::filesystem::path& top);

}  // namespace gitignore
