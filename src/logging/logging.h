// The logging facade: one level for the whole process, two targets (standard output and the
// app's log folder), and sinks that tests can add.
//
// A message is capped at MAX_MESSAGE_BYTES: what goes past it is cut, at a character boundary,
// and a marker says how many bytes went, so one line can never swallow the file's size cap.
// Text that comes from outside the core (a query value, a server's answer, a file name, another
// program's output) goes into a message through `outside_value`, so it can neither start a line
// of its own nor push the message's own words out of view.
//
// Every line carries a target (the component's module path, such as
// "tolvane_desktop_lib::boot_trace") and a level. The log folder's file rotates before a write
// that would carry a non-empty file past the size cap: dated files of earlier rotations are
// deleted, oldest first, until one is left, the current file is renamed with its date, and a new
// one begins, so the folder holds the current file and at most two dated files.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog::sinks {
class sink;
}

namespace logging {

// Increasing verbosity; a line is written when its level is at most the current maximum.
enum class Level { off = 0, error, warn, info, debug, trace };

// "OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view display(Level level);

struct Settings {
    Level max_level = Level::info;
    bool to_stdout = true;
    // Empty: no file target.
    std::filesystem::path log_folder;
    std::string file_name = "tolvane.log";
    std::size_t max_file_bytes = 1'048'576;
    std::size_t keep_dated_files = 2;
};

// Sets up the targets. May be called again (tests); the earlier targets are dropped.
void init(const Settings& settings);
// Drops every target (tests, and the end of `run`).
void shutdown();

Level max_level();
void set_max_level(Level level);
bool enabled(Level level);

// The longest message a line carries, in bytes, the cut marker included.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 64 * 1024;
// The longest value `outside_value` gives, in bytes, the cut marker included.
inline constexpr std::size_t MAX_OUTSIDE_VALUE_BYTES = 200;

// Writes one line. A message over MAX_MESSAGE_BYTES is cut to "<start>…[cut N bytes]".
void write(Level level, std::string_view target, std::string_view message);

// `text` from outside the core as a value safe for a log line: a backslash becomes `\\`; LF,
// CR, TAB and NUL become `\n`, `\r`, `\t`, `\0`; the other control characters (C0, DEL and C1,
// ESC among them) become `\u{1b}`; a byte that is not part of well-formed UTF-8 becomes `\xff`.
// A result that would pass MAX_OUTSIDE_VALUE_BYTES keeps its first whole characters and ends
// with "…[cut N bytes]", N counting the bytes of `text` not shown.
std::string outside_value(std::string_view text);

inline void error(std::string_view target, std::string_view m) { write(Level::error, target, m); }
inline void warn(std::string_view target, std::string_view m) { write(Level::warn, target, m); }
inline void info(std::string_view target, std::string_view m) { write(Level::info, target, m); }
inline void debug(std::string_view target, std::string_view m) { write(Level::debug, target, m); }
inline void trace(std::string_view target, std::string_view m) { write(Level::trace, target, m); }

// Extra sinks (tests). A sink sees every line that passes the level.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// The root target of the core's own lines.
inline constexpr std::string_view ROOT = "tolvane_desktop_lib";

}  // namespace logging
