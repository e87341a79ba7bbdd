// Accounts: the per-account folders of the app data. For now only the loggable form of a path.
//
// Pure functions; safe on any thread.
#pragma once

#include <filesystem>
#include <string>

namespace accounts {

// The text log lines and error texts show for a path: inside an account folder (a component
// `accounts` followed by the account's name, before the last component) the part below that
// folder, "." for the account folder itself, so neither the home folder nor the account name
// shows; any other path whole. Bytes that are not UTF-8 are shown as U+FFFD.
std::string log_path(const std::filesystem::path& path);

}  // namespace accounts
