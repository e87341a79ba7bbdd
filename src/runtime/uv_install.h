// The uv road of the installer: a Python tool installed with the uv the application carries,
// straight into the tool's install folder (uv's `tools`, `bin`, `python` and `.cache` folders
// inside it, through UV_TOOL_DIR, UV_TOOL_BIN_DIR, UV_PYTHON_INSTALL_DIR, UV_CACHE_DIR, with
// UV_PYTHON_PREFERENCE "only-managed" and PATH the expanded search path), then stamped
// (`program` the install folder's `bin/<bin>`, no args, no env). `.cache` is removed afterwards.
//
// The previous install is moved aside to the publishing backup name (".<folder>.old.<pid>" beside
// it) before uv runs. When uv fails, or the command is not there afterwards, uv's folder is
// removed and the previous install moved back, so the earlier version still runs under its stamp;
// on success the backup is removed.
//
// Events sent: `downloading` with 0 and no total before uv runs.
//
// Errors, in the order the steps run:
//   "<tool>: upstream tool missing source.package", "<tool>: upstream tool missing source.bin";
//   "<tool>: <text>" when uv is unavailable; the text of `machine::install_dir`;
//   "stage old runtime: <text>" when the previous install cannot be moved aside;
//   "create <tool> dir: <text>"; the expanded search path's text; "<tool>: spawn uv: <text>";
//   "<tool>: uv tool install <package>==<version> timed out after <ms> ms" when uv outlives
//   `upstream_install_limit` (uv's whole process group is stopped, the previous install put back);
//   "<tool>: uv tool install <package>==<version> failed: <uv's standard error, trimmed>";
//   "<tool>: <bin> not found after uv install"; "stamp: <text>", the text of `stamp_path`,
//   "write stamp: <text>".
//
// Thread-safety: as the npm road (uv_install runs inside the one install of its tool, takes no
// lock, blocks).
#pragma once

#include "ground/result.h"
#include "runtime/upstream.h"

namespace runtime {

class EventSink;

tolvane::Status install_uv(const UpstreamPackage& package, const EventSink& events);

}  // namespace runtime
