// The "fs" plugin: lets the app's own pages read (and make folders in) the app's own folders, and
// nothing else.
//
// Commands, each on `{"path": <absolute path>}`: exists (a boolean), read_dir (a list of
// `{"name","isDirectory","isFile","isSymlink"}` sorted by name), read_file (the bytes, as a list
// of numbers 0-255), read_text_file (the text; bytes that are not UTF-8 become U+FFFD) and mkdir
// (one folder, mode 0700; null). The line readers and every command that writes, removes or
// watches are not served.
//
// The scope: the access table's "fs" scope names the five folders ($APPCONFIG, $APPDATA,
// $APPLOCALDATA, $APPCACHE, $APPLOG), each bare (the folder itself) and with "/**" (everything
// below it). Matched as text, "$APPDATA/**" would admit "<data>/../../.ssh/id_ed25519" and a link
// in the folder that points out of it, so a path is judged resolved: a relative path is refused;
// the path and the folders are resolved with `weakly_canonical` (links followed, "." and ".."
// taken out), then compared whole component by component. Anything else, and a path that cannot
// be resolved, fails "forbidden path: <path as given>". The command then works on the path as
// given, so the system walks the same components the check resolved.
//
// Thread-safety: the functions may be called from any thread; the commands run as pool tasks.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "config/access_table.h"
#include "lib/result.h"

namespace platform {

// The folder a scope variable names on this system ("$APPDATA" ...); empty for an unknown one.
std::filesystem::path scope_folder(std::string_view variable);

// Admits `path` under the table's "fs" scope and the scopes of `entries` (the call's granting
// entries); answers the resolved path, or fails "forbidden path: <path>".
tolvane::Result<std::filesystem::path> admit_fs_path(const config::AccessTable& table, const std::string& path,
                                                     const std::vector<config::CommandEntry>& entries = {});

tolvane::Status add_fs_plugin();

}  // namespace platform
