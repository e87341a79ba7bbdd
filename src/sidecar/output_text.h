// The sidecar's output as text: its pipes split into capped lines, and the child's text shown in a
// kept line or a log line within a cap. The output readers (sidecar_events/reader.cpp) and the fuzz
// target of this reader use it.
//
// Thread-safety: a LineReader belongs to the one thread reading its pipe; the functions are pure.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sidecar::output {

// Splits a pipe into lines at LF, removing a CR just before the LF. Text after the last LF is a
// last line. A line keeps at most `max_line` bytes (no limit by default; its line ending never
// counts, also when its CR and its LF come in two reads); the rest of it, up to
// its line feed, is read and dropped, and counted. With `PastCap::drop_line` a line longer than
// `max_line` keeps nothing: it is handed out empty, `dropped` counting all of it. Either way the
// reader never holds much more than `max_line` bytes of one line (its buffer grows no further,
// and after a line of many MiB it is given back).
//
// With the child's exit watch, the end of the child ends the output too: the bytes already in the
// pipe when it ended are still read, then the output ends as at end of file once it has not closed
// within the grace (a process the child started may hold the pipe for ever).
class LineReader {
public:
    enum class Outcome { line, end, failed };
    // What a line longer than `max_line` keeps: its first `max_line` bytes, or nothing.
    enum class PastCap { keep_start, drop_line };

    explicit LineReader(int fd, std::size_t max_line = std::string::npos, PastCap past_cap = PastCap::keep_start)
        : fd_(fd), max_line_(max_line), keep_past_cap_(past_cap == PastCap::keep_start ? max_line : 0) {}

    // `exit_fd` (not owned) polls readable once the child has ended.
    void watch_exit(int exit_fd, std::chrono::milliseconds grace) {
        exit_fd_ = exit_fd;
        grace_ = grace;
    }

    // Whether the output ended because the child did, with the pipe still open.
    bool ended_by_exit() const { return ended_by_exit_; }

    // The bytes of the last line handed out that were past `max_line` and dropped (its line
    // ending not counted).
    std::size_t dropped() const { return dropped_; }

    Outcome next(std::string& line);

private:
    // Hands out the line from `start_` to the LF at `lf` (npos: the text left at the end, which
    // has no line ending to remove).
    void hand_out(std::size_t lf, std::string& line);

    // A line still without its LF that passed `max_line` keeps only `keep_past_cap_` bytes in
    // the buffer.
    void drop_past_cap();
    // Makes room for `more` bytes, never past what the cap lets the buffer hold.
    void make_room(std::size_t more);

    // Drops the bytes of lines already handed out once they make up most of the buffer.
    void compact();

    Outcome fill();

    // Waits until a read will not block for ever; false when the child has ended and its output
    // stayed open past the grace.
    bool wait_for_bytes();

    int fd_;
    std::size_t max_line_;
    std::size_t keep_past_cap_;  // bytes a line longer than `max_line_` keeps
    std::string buffer_;
    std::size_t start_ = 0;  // first byte not yet handed out
    std::size_t scan_ = 0;   // bytes before this hold no LF after `start_`
    std::size_t pending_dropped_ = 0;  // bytes of the current line dropped so far
    bool dropped_cr_ = false;          // the last byte dropped was a CR
    std::size_t dropped_ = 0;

    int exit_fd_ = -1;
    std::chrono::milliseconds grace_{0};
    bool child_ended_ = false;
    std::size_t owed_ = 0;  // bytes in the pipe when the child ended, not yet read
    std::optional<std::chrono::steady_clock::time_point> grace_end_;
    bool ended_by_exit_ = false;
};

// Child-chosen text in a log line: control characters are escaped so a line feed in it cannot
// forge further log lines.
std::string escape_controls(std::string_view text);

// How a piece of the child's text is shown: in a kept line (ill-formed bytes as U+FFFD), or in a
// log line (control characters escaped as well).
enum class Shown { kept, logged };

// `prefix`, then `text` shown as `how` says, in at most `cap` bytes. When the text does not fit
// whole, or `dropped` bytes of it were already left out while reading, it keeps its first whole
// characters (an escape is never split) and ends with "…[cut N bytes]", N counting the bytes of
// the text as the child wrote it that are not shown.
std::string capped(std::string_view prefix, std::string_view text, std::size_t dropped, Shown how, std::size_t cap);

}  // namespace sidecar::output
