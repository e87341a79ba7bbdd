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
// in the folder that points out of it, so a path is judged resolved: a relative path, and one
// holding a NUL (the system calls would stop there and work on a shorter path), are refused; the
// path and the folders are resolved with `weakly_canonical` (links followed, "." and ".." taken
// out), then compared whole component by component. Anything else, and a path that cannot be
// resolved, fails "forbidden path: <path as given>" (a NUL shown as "\u0000").
//
// The command then works on what the check resolved, opened once beneath the folder that admitted
// it (platform/dirfd.h, `open_beneath`): a link swapped in on the way after the check cannot lead
// out of the folder (that fails "forbidden path: <path>" too), and mkdir makes its folder inside
// the opened parent's descriptor. Links inside the folders that point inside keep working. The
// readers refuse what is not a regular file ("cannot read <path>: not a regular file"), so a FIFO
// is never waited on; a folder fails "... : Is a directory"; a file over 256 MiB fails "cannot read
// <path>: the file is larger than 256 MiB, the most a page reads at once; nothing was read". In read_dir, a link's isDirectory and
// isFile describe its target only when the scope admits that target.
//
// Thread-safety: the functions may be called from any thread; the commands run as pool tasks.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "config/access_table.h"
#include "ground/result.h"

namespace platform {

// The folder a scope variable names on this system ("$APPDATA" ...); empty for an unknown one.
std::filesystem::path scope_folder(std::string_view variable);

// Admits `path` under the table's "fs" scope and the scopes of `entries` (the call's granting
// entries); answers the resolved path, or fails "forbidden path: <path>".
tolvane::Result<std::filesystem::path> admit_fs_path(const config::AccessTable& table, const std::string& path,
                                                     const std::vector<config::CommandEntry>& entries = {});

tolvane::Status add_fs_plugin();

}  // namespace platform
