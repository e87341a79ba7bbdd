// The shell's own small commands that no component owns: the web UI's own failures written into
// the application's log, and the Full Disk Access answer of the settings view.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "logging/logging.h"

namespace tolvane {
class Commands;
}

namespace tolvane::shell {

// The privacy-permissions database of the system that has a Full Disk Access permission: only a
// process holding that permission may open it.
inline constexpr std::string_view FULL_DISK_ACCESS_PROBE = "/Library/Application Support/com.apple.TCC/TCC.db";

// Whether `probe` opens for reading (never written, created or truncated). Every error (missing,
// denied, anything else) is false and is neither logged nor returned. Probes anew on every call.
bool probe_full_disk_access(const std::filesystem::path& probe = std::filesystem::path(FULL_DISK_ACCESS_PROBE));

// The answer of `full_disk_access_granted`. Linux has no such permission to grant, so the answer is
// always true and the settings view shows nothing to fix.
bool full_disk_access_granted();

// "error" gives error, "info" info, anything else (absent included) warn; compared exactly.
logging::Level frontend_level(const std::optional<std::string>& level);

// Writes "[frontend:<operation>] <message>" at `frontend_level(level)` under the library's root
// target, each piece verbatim (line breaks stay). A line the level filter drops is simply not written.
void log_frontend_error(std::string_view operation, std::string_view message, const std::optional<std::string>& level);

// Registers `log_frontend_error` and `full_disk_access_granted`.
void register_commands(Commands& commands);

}  // namespace tolvane::shell
