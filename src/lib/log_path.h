// The text a log line or an error text shows for a path, so that neither the home folder nor an
// account's name reaches a log.
//
// Thread-safety: a pure function; any thread.
#pragma once

#include <filesystem>
#include <string>

namespace tolvane {

// Inside an account folder (a component `accounts` followed by the account's name, before the last
// component) the part below that folder, "." for the account folder itself; any other path whole.
// Bytes that are not UTF-8 are shown as U+FFFD.
std::string log_path(const std::filesystem::path& path);

}  // namespace tolvane
