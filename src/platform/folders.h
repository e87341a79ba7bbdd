// The app's folders on Linux (XDG). The resource folder is a setting of the built-in
// configuration (config/settings.h).
//
// The app data folder and the config folder are one folder, $XDG_DATA_HOME/com.tolvane.desktop
// (default ~/.local/share/com.tolvane.desktop), created with mode 0700; logs go to its `logs`
// folder; the cache is $XDG_CACHE_HOME/com.tolvane.desktop. The environment is read at each call,
// so tests that set their own HOME and XDG variables get their own folders.
// Thread-safety: every function may be called from any thread.
#pragma once

#include <filesystem>

#include "lib/result.h"

namespace platform {

inline constexpr const char* IDENTIFIER = "com.tolvane.desktop";

std::filesystem::path app_data_dir();
std::filesystem::path config_dir();  // the same folder as app_data_dir()
std::filesystem::path log_dir();
std::filesystem::path cache_dir();
// The private folder of the command bridge: $XDG_RUNTIME_DIR/tolvane, else a per-user folder in
// the temporary folder.
std::filesystem::path runtime_dir();


// Creates the folder (and parents) if missing and makes sure it is ours and mode 0700. Fails with
// a clear text when it exists but belongs to another user or cannot be made private.
tolvane::Status ensure_private_dir(const std::filesystem::path& dir);

}  // namespace platform
