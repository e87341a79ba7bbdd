// Bug reports: what the UI's report form reads through the core. The end of the newest log file,
// and one file the user picked, as Base64 with its name, media type and size. The UI sends the
// report itself; the core only reads, and keeps nothing.
//
// Error texts (system errors in the form "No such file or directory (os error 2)"):
//   logs: "Failed to open log: <error>"; the bare error when the size, the seek or the read fails.
//   attachment: "Cannot read file: <error>", "Not a file", "attachment_too_large" (logged as
//   "bug report attachment refused: <size> bytes"), "Failed to read file: <error>".
//
// Thread-safety: no shared state and no lock; every function may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "ground/result.h"

namespace tolvane {
class Commands;
}

namespace bug_report {

// How much of the newest log the form gets: its last 256 KiB.
inline constexpr std::uint64_t LOG_TAIL_BYTES = 262'144;
// The largest attachment read; a file of exactly this size is accepted.
inline constexpr std::uint64_t ATTACHMENT_LIMIT = 8'388'608;

// The newest file of `dir` (its own entries) whose extension is exactly "log", by modification
// time (the first listed wins a tie): its last LOG_TAIL_BYTES bytes from where it stands when
// opened (a cut may fall inside a line or a character; lines appended meanwhile come along, up to
// 1 MiB in all), with ill-formed UTF-8 replaced by U+FFFD. Only the tail is read, without blocking
// on a pipe. A folder that cannot be listed, or has no such file, gives "".
tolvane::Result<std::string> read_logs_in(const std::filesystem::path& dir);

struct ReportAttachment {
    std::string data_base64;  // standard alphabet, padded, no line breaks
    std::string mime;         // from the name's extension, ASCII case folded
    std::string name;         // the last path component, U+FFFD for bad UTF-8; "attachment" when none
    std::uint64_t size = 0;   // from the metadata read before the file
};

// {"data_base64", "mime", "name", "size"}, in that order.
nlohmann::ordered_json to_json(const ReportAttachment& attachment);

// The media type of a file name by its extension (the part after the last ".", none when the
// only "." leads): jpg/jpeg, png, gif, webp, svg, txt/log, pdf, json; else
// "application/octet-stream".
std::string mime_for_name(std::string_view name);

// Reads `path` (links followed) whole when it is a regular file of at most ATTACHMENT_LIMIT bytes;
// a larger one is refused from its metadata, before any byte is read.
tolvane::Result<ReportAttachment> read_attachment(const std::string& path);

// Registers `read_bug_report_logs` (the app's log folder) and `read_bug_report_attachment`
// (argument `path`).
void register_commands(tolvane::Commands& commands);

}  // namespace bug_report
