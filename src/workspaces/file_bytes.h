// Reading a small file whole, telling "not there" from the other failures; shared by the record
// store and the pins file.
//
// Thread-safety: pure file reads; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "lib/result.h"

namespace workspaces::detail {

// The file's bytes; none when it does not exist (the file or a parent folder missing); otherwise
// the system's text (a folder in its place, a parent that is a plain file, no permission).
tolvane::Result<std::optional<std::string>> read_bytes(const std::filesystem::path& path);

// The text a read gives for bytes that are not UTF-8.
inline constexpr const char* NOT_UTF8 = "stream did not contain valid UTF-8";

}  // namespace workspaces::detail
