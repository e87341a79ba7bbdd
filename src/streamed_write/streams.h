// Streams: token-keyed destinations that receive a file's bytes chunk by chunk and folder entries
// one request at a time, each write kept inside the stream's root folder.
//
// A stream is a record (root, limits, files made so far); it holds no open file. Every chunk opens
// its file, appends and closes it again, and the size so far is read from the disk. Every path of
// a stream is resolved beneath its root without following a link: a link met inside the root, on
// the way or at the file itself, fails the write with the system's text ("Too many levels of
// symbolic links (os error 40)"), so nothing is ever written outside the root, whoever else
// writes in that folder meanwhile. A stream opened `within` a folder (folder import: the
// workspace) reaches its root beneath that folder without following any link, on every chunk: a
// folder above the root swapped for a link after the stream was opened fails the chunk with
// "Failed to create folder: {}" instead of leading it out of the workspace. Without one, the
// folders above the root are taken as the opener gives them (links followed) and the root's own
// name is entered without following a link. A missing root is made.
//
// Thread-safety: one lock guards the token map and is held only to copy a record out, insert,
// remove or store a raised file count; no file work happens under it. Several streams may be
// written at once from different threads. A stream does not serialise its own chunks: its file
// limit holds for a client that sends one chunk at a time and waits for the answer.
//
// Errors (texts as the UI shows them; {} after a colon is "<description> (os error N)"):
//   "The item is gone"                     no stream under the token
//   "Invalid file name"                    the relative path is refused (see validate_relative)
//   "A folder can hold at most {} files"   a new file would pass `max_files`
//   "A file can be at most {} MB"          the file would pass `max_bytes` ({} = max_bytes / 1 MiB)
//   "Failed to create folder: {}"          the root or a folder on the way cannot be made or entered
//   "Failed to open file: {}"              the file cannot be opened for appending
//   "Failed to write file: {}"             the chunk cannot be written (what was written stays)
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ground/result.h"

namespace streamed_write {

// The limits every opener in the app passes: 1 GiB per file (shown as 1024 MB), 10000 files per
// stream.
inline constexpr std::uint64_t MAX_FILE_BYTES = 1073741824;
inline constexpr std::uint64_t MAX_FILES = 10000;

// The record of one open stream.
struct Stream {
    std::filesystem::path root;
    std::uint64_t max_bytes = 0;
    std::uint64_t max_files = 0;
    std::uint64_t files = 0;  // files created so far through this stream
    // When set, a folder `root` lies in (both canonical): the root is reached beneath it without
    // following a link.
    std::optional<std::filesystem::path> within;
};

// The managed state: one instance for the process, registered empty at start-up.
class Streams {
public:
    // Registers `token` (files 0), replacing any earlier record under it. Never fails; touches
    // no file.
    void open(const std::string& token, std::filesystem::path root, std::uint64_t max_bytes,
              std::uint64_t max_files, std::optional<std::filesystem::path> within = std::nullopt);

    // A copy of the token's record, or none.
    std::optional<Stream> get(const std::string& token) const;

    // Appends `bytes` to the file at `relative` beneath the root, making the folders on the way
    // (mode 0777, and the file 0666, both before the umask). Answers the file's size after the
    // chunk. An empty chunk still creates the file. A failure leaves the record as it was.
    tolvane::Result<std::uint64_t> append(const std::string& token, const std::string& relative,
                                          std::string_view bytes);

    // Makes the folder at `relative` beneath the root with the folders above it; an existing
    // folder is fine. Folders are neither counted nor limited.
    tolvane::Status make_dir(const std::string& token, const std::string& relative);

    // Removes and hands back the token's record, or none; no file is touched.
    std::optional<Stream> close(const std::string& token);
    // The same, only when the token's record is rooted at `root`: an opener closes its own stream
    // and never another opener's that a caller names by its token (an attachment command given a
    // folder import's token).
    std::optional<Stream> close(const std::string& token, const std::filesystem::path& root);

private:
    void count_new_file(const std::string& token);

    mutable std::mutex mutex_;
    std::map<std::string, Stream> streams_;
};

}  // namespace streamed_write
