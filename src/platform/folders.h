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

#include "ground/result.h"

namespace platform {

inline constexpr const char* IDENTIFIER = "com.tolvane.desktop";

std::filesystem::path app_data_dir();
std::filesystem::path config_dir();  // the same folder as app_data_dir()
std::filesystem::path log_dir();
std::filesystem::path cache_dir();
// The usual private folder of the command bridge: $XDG_RUNTIME_DIR/tolvane, else
// <temporary folder>/tolvane-<uid> ($TMPDIR, else /tmp).
std::filesystem::path runtime_dir();

// The bridge's socket, in whichever folder the bridge uses, and the lock its server holds beside
// it while it runs (one instance per user).
inline constexpr const char* BRIDGE_SOCKET_NAME = "bridge.sock";
inline constexpr const char* BRIDGE_LOCK_NAME = "bridge.sock.lock";

// The folder the command bridge uses. In a shared temporary folder another user can make the usual
// folder before this user does (a folder of theirs, a link, a file), and cannot be made to remove
// it; the bridge then uses a private folder of the user's own: `<app data>/bridge`, or, when a
// socket there would not fit a Unix socket address (108 bytes), a folder with a random name made
// 0700 in the temporary folder and named in `<app data>/bridge-folder`.
struct RuntimeFolder {
    std::filesystem::path dir;
    // Empty when `dir` is the usual folder; else the one line that says why that one is passed
    // over and which is used: "<usual> belongs to another user (uid N); the command bridge uses
    // <dir> instead" (or "<usual> is a symbolic link; ...", "<usual> is not a folder; ...", or the
    // failure that kept the usual folder from being made).
    std::string note;
};

// For the app: the bridge's folder, made ready with `ensure_runtime_folder`: the usual one, else
// the user's own. While an instance serves in the user's own folder (it holds the lock there),
// that folder is the answer whatever became of the usual one, so a launch finds that instance.
// Only what stands in the way of the usual folder is passed over; one that cannot be made or
// narrowed (an XDG_RUNTIME_DIR that is a file, a read-only temporary folder) fails with
// ensure_runtime_folder's text, as when the user's own cannot be made either (both texts).
tolvane::Result<RuntimeFolder> prepare_runtime_folder();

// For a client: the folder the app uses, found without making or changing anything: the user's
// own when the usual one is not a folder of this user (a link, another user's, a file) or when an
// instance serves in the user's own; else the usual one (also when it is missing).
RuntimeFolder find_runtime_folder();

// The rule for the bridge's folder: `dir` (its parents made when missing) is opened without
// following a link and must be a folder of this user. Made 0700 when missing; a folder of this
// user's with other permission bits is narrowed to 0700 through the descriptor opened, so a link
// is never changed nor what it leads to. An entry that another user puts at the name and takes
// away again is judged by what the open met (a link, something else than a folder), and a name
// found empty again is made again. Fails with "<dir> belongs to another user (uid N)",
// "<dir> is a symbolic link", "<dir> is not a folder", or "create|open|chmod <dir>: <system text>".
tolvane::Status ensure_runtime_folder(const std::filesystem::path& dir);


// Creates the folder (and parents) if missing and makes sure it is ours and mode 0700. Fails with
// a clear text when it exists but belongs to another user or cannot be made private.
tolvane::Status ensure_private_dir(const std::filesystem::path& dir);

}  // namespace platform
