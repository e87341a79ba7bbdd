// The folder context of a requests prompt: the opening of the nearest README above a Save's main
// files and the opening of the first main file that has one, read from the workspace folder on
// disk. Only regular files that resolve inside the workspace folder are read, at most 65,536
// bytes each, opened without following a link and without waiting on a pipe or a device.
//
// Thread-safety: plain blocking reads, no state of its own; any thread. Nothing here writes, logs
// or fails: whatever cannot be read is left out of the context.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "activity_capture/call.h"

namespace activity_capture::requests::context {

// The most of any one file that is read.
inline constexpr std::size_t READ_LIMIT = 65'536;
// The longest README opening and Markdown main-file opening, in characters (Unicode scalars).
inline constexpr std::size_t README_OPENING = 1200;
inline constexpr std::size_t MAIN_FILE_OPENING = 600;

enum class Kind { Html, Markdown, Other };

struct Context {
    // Each README found, in the order found: its path relative to the workspace folder and its
    // opening.
    std::vector<std::pair<std::string, std::string>> readmes{};
    // The first main file with an opening: its path as the entry lists it, and the opening.
    std::optional<std::pair<std::string, std::string>> main_file{};

    bool empty() const { return readmes.empty() && !main_file; }
    bool operator==(const Context&) const = default;
};

// The context of an entry's changed files under `workspace`; empty when the folder cannot be
// canonicalized (it no longer exists, say).
Context gather(const std::filesystem::path& workspace, const std::vector<call::PromptFile>& files);

// Up to 3 paths of `files`, best first: no deletion and nothing under ".tolvane"; bookkeeping
// files only when nothing else is left; HTML and Markdown before other kinds, then more changed
// lines first, ties in list order.
std::vector<std::string> main_files(const std::vector<call::PromptFile>& files);

// The kind of a path by its extension, ASCII letters compared without case.
Kind kind(std::string_view path);

// The README names among one folder's entry names (README.md in any ASCII case), README.md in
// exactly that case first, the others in listing order.
std::vector<std::string> readme_in(const std::vector<std::string>& names);

// The canonical path of the regular file `relative` (plain components only) names inside the
// canonical `workspace`, when it stays inside: a first-level folder that is a link, or a file
// that leads outside, gives none.
std::optional<std::filesystem::path> resolve(const std::filesystem::path& workspace, std::string_view relative);

// The first 65,536 bytes of the file `resolve` finds, as UTF-8 with ill-formed bytes shown as
// U+FFFD; none when it does not resolve or cannot be opened or read.
std::optional<std::string> read_resolved(const std::filesystem::path& workspace, std::string_view relative);

// The opening of a Markdown text: front matter dropped, whitespace trimmed, blank-line runs cut to
// one, at most `max_chars` characters (a longer text cut before the last line break within them);
// none for a text with nothing left.
std::optional<std::string> markdown_opening(std::string_view text, std::size_t max_chars);

}  // namespace activity_capture::requests::context
