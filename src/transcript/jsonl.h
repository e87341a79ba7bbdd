// JSON-lines files of a transcript: an append-only file of complete lines.
//
// Every transcript file is one record per line, each line ended by one line feed, lines only ever
// added at the end. A `JsonlFile` knows the length of its complete lines, cuts a torn last line
// when it is opened, appends a whole line or nothing, and reads lines back by byte offset. An
////
// Thread-safety: none. A file belongs to one owner, which serialises every call. The exclusive
// file lock of `open_locked` keeps every other open of the same data file out, in this process
// (the lock belongs to the open file description) and in any other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"

namespace transcript {

// An I/O failure: the system's error or one of the files' own refusals.
enum class IoKind {
    os,             // a system call failed; `code` holds errno
    invalid_input,  // the caller asked for something the file cannot do
    other,          // the files' own generic failures
};

struct IoError {
    IoKind kind = IoKind::other;
    int code = 0;
    std::string message;
    const std::string& text() const { return message; }
};

// The error of a failed system call: its errno and the system's text for it.
IoError os_error(int code);

// One line read back: its offset and its bytes, trailing CR and LF removed.
struct RawLine {
    std::uint64_t offset = 0;
    std::string bytes;
};

// The longest record a transcript file holds, in bytes without its line feed: 256 MiB. The writer
// refuses a longer line and the readers count one as a file that cannot be read ("a line longer
// than 268435456 bytes: the file cannot be read"), after a scan that keeps nothing of it, so a
// damaged file (a sparse file of zeros, a file with no line feed) is answered at once and with
// little memory. No real record comes near it: a turn's largest records are tool outputs and
// attachments' texts, which the harness and the app cut to a few MiB long before they are written.
inline constexpr std::uint64_t MAX_RECORD_BYTES = std::uint64_t{256} << 20;

// The complete length of the first `size` bytes of an open file: the offset just after its last
// line feed, or 0 when there is none. Reads backwards in 64 KiB chunks; a torn tail longer than
// `MAX_RECORD_BYTES` (no line feed within it) is the error above, and nothing before it is read.
tolvane::Result<std::uint64_t, IoError> complete_length(int fd, std::uint64_t size);

class LineReader;

class JsonlFile {
public:
    // What `open_locked` answers instead of a file: the lock is held elsewhere, or an I/O error.
    struct OpenError {
        bool busy = false;
        IoError io;
    };

    JsonlFile(JsonlFile&& other) noexcept;
    JsonlFile& operator=(JsonlFile&& other) noexcept;
    JsonlFile(const JsonlFile&) = delete;
    JsonlFile& operator=(const JsonlFile&) = delete;
    ~JsonlFile();

    // Opens (creating, mode 0666 before the umask) and takes an exclusive, non-blocking lock,
    // retried 40 times 5 ms apart; then cuts a torn tail as `from_file` does. Only a regular file
    // opens, never waiting: a pipe is "not a regular file" (it would take appends until its buffer
    // filled, then block the writer for good), a link is the system's ELOOP text, a folder EISDIR's.
    static tolvane::Result<JsonlFile, OpenError> open_locked(const std::filesystem::path& path);
    // Opens (creating, mode 0666 before the umask) without a lock, then `from_file`.
    static tolvane::Result<JsonlFile, IoError> open_unlocked(const std::filesystem::path& path);
    // Takes ownership of `fd` (opened for reading and appending) and cuts a torn tail, logging
    // "[transcript] <path>: cut a torn line at byte N of M". On failure `fd` is closed.
    static tolvane::Result<JsonlFile, IoError> from_file(int fd, const std::filesystem::path& path);

    // The complete length, which is where the next line begins.
    std::uint64_t length() const { return length_; }
    // Set when a failed append could not cut its partial line away; every append then fails.
    bool broken() const { return broken_; }
    int fd() const { return fd_; }

    // Writes the line and its line feed (one writev), or nothing: a failed write is cut back.
    // Answers the line's offset. A line over `MAX_RECORD_BYTES` is refused before a byte of it is
    // read: "a line longer than 268435456 bytes cannot be written".
    tolvane::Result<std::uint64_t, IoError> append(std::string_view line);
    // The lines of [from, min(to, length)), empty lines dropped; read as `lines` reads them.
    tolvane::Result<std::vector<RawLine>, IoError> read_lines(std::uint64_t from,
                                                           std::optional<std::uint64_t> to = {});
    // The line starting at `offset` (empty at the end of the file); not bounded by `length`. Every
    // reader fails on a line over `MAX_RECORD_BYTES`.
    tolvane::Result<std::string, IoError> read_line_at(std::uint64_t offset);
    // The lines of [from, length), read through an 8 KiB buffer.
    LineReader lines(std::uint64_t from) const;
    // Sets the file's length (and `length`) to `to`, which must not exceed `length`.
    tolvane::Result<void, IoError> cut_to(std::uint64_t to);

private:
    JsonlFile(int fd, std::uint64_t length) : fd_(fd), length_(length) {}
    void close();

    int fd_ = -1;
    std::uint64_t length_ = 0;
    bool broken_ = false;
};

// Iterates the lines of a byte range: each item a line (offset and bytes) or a read error, which
// ends the walk. Empty lines are skipped.
class LineReader {
public:
    LineReader(int fd, std::uint64_t from, std::uint64_t end);
    // Nothing at the end of the range.
    std::optional<tolvane::Result<RawLine, IoError>> next();

private:
    bool fill();

    int fd_;
    std::uint64_t pos_;  // file offset of buf_[0] + consumed bytes, i.e. the next unread byte
    std::uint64_t end_;
    std::string buf_;
    std::size_t head_ = 0;  // first unconsumed byte of buf_
    bool failed_ = false;
    IoError error_;
};

// The log target of the transcript files.
inline constexpr std::string_view LOG_TARGET = "tolvane_desktop_lib::transcript";

// A path for messages: its bytes, with those that are not UTF-8 replaced.
std::string display_path(const std::filesystem::path& path);

}  // namespace transcript
