// The headers of documents: the front matter of Markdown files and the leading comment of HTML
// files, read without reading whole files, for the UI's index of document fields.
//
// A file is opened without waiting (O_NONBLOCK) and read only when `fstat` shows a regular file,
// and then only its first HEAD_BYTES bytes: a FIFO named `notes.md` is left out at once instead of
// holding the answer, and a link to a device is never read.
//
// Thread-safety: plain functions over the file system, no state; any thread. The command runs the
// whole list as one blocking task.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {
class Commands;
}

namespace file_headers {

// No more of a file is read; a header that does not close within them counts as absent.
inline constexpr std::size_t HEAD_BYTES = 4096;

// Header key to value, keys in byte order.
using Fields = std::map<std::string, std::string>;

// One answer entry. JSON keys in this order: path (as the caller gave it), fields (an object).
struct FileHeader {
    std::string path;
    Fields fields;
};
nlohmann::ordered_json to_json(const FileHeader& header);

// Which rules a path's extension selects (the text after the last dot of its file name, ASCII
// letters lower-cased): "md" Markdown, "htm" and "html" HTML, anything else none.
enum class Rules { none, markdown, html };
Rules rules_for(std::string_view path);

// The header fields of the document text `head` (the decoded start of a file) under `rules`.
Fields parse_header(std::string_view head, Rules rules);

// The fields of one file: an empty map at once (the file untouched) when its extension selects no
// rules; none when it cannot be opened, is not a regular file or cannot be read.
std::optional<Fields> read_fields(const std::filesystem::path& path);

// `read_fields` of each path in order; the paths answering none are left out.
std::vector<FileHeader> read_headers(const std::vector<std::string>& paths);

// read_file_headers
void register_commands(tolvane::Commands& commands);

}  // namespace file_headers
