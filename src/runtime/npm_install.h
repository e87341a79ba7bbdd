// The npm road of the installer: a Node.js package installed with the npm the application carries
// into a staging folder beside the tool's install folder, given a launcher "tolvane-launch" at its
// top, swapped into place and stamped (`program` the launcher, no args, no env). The launcher runs
// the command with the published Node.js program, or names only the command when it is a native
// program.
//
// Events sent: `downloading` with 0 and no total before npm runs, `extracting` before publishing
// (`resolving` before and `done`/`failed` after come from the caller).
//
// Errors, in the order the steps run (each is the install's error text):
//   "<tool>: upstream tool missing source.package", "<tool>: upstream tool missing source.bin";
//   "<tool>: <text>" when node or npm is unavailable; the text of `machine::install_dir`,
//   "<tool>: install dir has no parent", "create runtime dir: <text>", "create staging: <text>";
//   the expanded search path's text, "<tool>: build PATH: <text>"; "<tool>: spawn npm: <text>";
//   "<tool>: npm install <package>@<version> timed out after <ms> ms" when npm outlives
//   `upstream_install_limit` (npm's whole process group is stopped);
//   "<tool>: npm install <package>@<version> failed: <npm's standard error, trimmed>" (the staging
//   folder is removed after either); "<tool>: write launcher: <text>", "<tool>: chmod launcher: <text>"; the
//   texts of `publish_dir`; "stamp: <text>", the text of `stamp_path`, "write stamp: <text>".
// The previous install and its stamp are untouched until the publish.
//
// Thread-safety: runs inside the one install of its tool (the install registry sees to that); it
// takes no lock, blocks on npm and on the file system, and so runs on a blocking task.
#pragma once

#include <filesystem>
#include <string>

#include "ground/result.h"
#include "runtime/upstream.h"

namespace runtime {

class EventSink;

// The staging folder's name beside the install folder: ".<tool>.tmp.<pid>".
std::string npm_staging_name(const std::string& tool);

// True when the file starts with the signature of a native program (ELF, or one of the Mach-O
// signatures: fat in either byte order, 32/64-bit little- and big-endian); false for anything
// else, a file shorter than four bytes, or one that cannot be read.
bool npm_bin_is_native(const std::filesystem::path& file);

// npm's PATH: the folder holding the Node program (when its path has one), then every non-empty
// entry of the expanded search path, in order, joined with ":". A folder that itself holds ":"
// fails with "path segment contains separator `:`".
tolvane::Result<std::string> npm_child_path(const std::filesystem::path& node, const std::string& expanded);

tolvane::Status install_npm(const UpstreamPackage& package, const EventSink& events);

}  // namespace runtime
