// The file rules shared by attachments and folder import: the relative-path rule, a usable single
// name from a path, a free "copy" name in a folder, a copy of a folder tree under the stream
// limits, and the size of a file or folder.
//
// Thread-safety: no state of their own; any thread. All of them do blocking file work (except
// validate_relative and safe_name, which only look at text): run them on blocking tasks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "ground/result.h"
#include "lib/hook.h"

namespace platform {
class Fd;
}

namespace streamed_write {

// Cleans a relative path: repeated "/" count as one, inner "." components and a trailing "/" are
// dropped ("a//b/./c/" gives "a/b/c"). Refused with "Invalid file name": the empty text, a NUL,
// ":" or "\" anywhere, a leading "/", a first component ".", and any "..". The result is never
// empty.
tolvane::Result<std::string> validate_relative(const std::string& relative);

// The path's final name when it has one that is not empty and holds no control character
// (U+0000-U+001F, U+007F-U+009F), ":" or "\"; else `fallback`. Trailing "/" and "." are
// ignored; "", "/" and a path ending in ".." have no final name.
std::string safe_name(const std::string& path, const std::string& fallback);

// A path in `folder` for a new item called `name` that does not exist yet (links followed):
// the name itself, else "<stem> copy.<ext>", "<stem> copy 2.<ext>", ... up to n = 10000, whose
// candidate is returned even when it exists: callers create exclusively, so that fails at creation.
// The extension follows the last "." unless that is the first character ("site.old" gives
// "site copy.old", ".env" gives ".env copy", "notes." gives "notes copy.").
std::filesystem::path unique_dest(const std::filesystem::path& folder, const std::string& name);

// The same rule tested relative to an open folder, for a caller that then creates the item
// exclusively in that same descriptor (so a link swapped onto the folder's path meanwhile cannot
// move it). Answers the free name alone.
std::string unique_dest_at(const platform::Fd& folder, const std::string& name);

// Copies the folder tree `source` into `destination` (made with the folders above it), skipping
// links, counting each file into `files` (read and updated; cumulative over the tree). Below
// `source` nothing is followed: folders and files are opened relative to their open parent
// without following a link, so an entry swapped for a link after the listing fails the copy with
// "Failed to read folder: {}" or "Failed to copy: {}" instead of copying what it points at; a
// pipe or device fails with "Failed to copy: Invalid argument (os error 22)". Below
// `destination` the same: each folder is made and entered relative to its open parent and each
// file created inside the folder entered, so a folder swapped for a link while the copy runs takes
// nothing out of the destination. A destination inside `source` is left out of the copy, not copied
// into itself. No depth runs the copy out of stack or descriptors. Fails with
// "Failed to create folder: {}", "Failed to read folder: {}" (a source that is a file fails here),
// the system's text alone when an entry or its type cannot be read, "A folder can hold at most
// 10000 files" when the count passes MAX_FILES, "A file can be at most 1024 MB" (by its size, or
// once the bytes copied pass MAX_FILE_BYTES: a file that grows after its size was checked is not
// copied whole), and "Failed to copy: {}". What was copied before a failure stays; cleaning up is
// the caller's.
tolvane::Status copy_tree_counted(const std::filesystem::path& source,
                                  const std::filesystem::path& destination, std::uint64_t& files);

struct TreeSize {
    std::uint64_t bytes = 0;
    std::uint32_t files = 0;
};

// Bytes and regular files under `path`, never following a link: a link, device or pipe counts
// 0/0, as does anything that cannot be read; a folder that cannot be listed adds nothing. No depth
// runs it out of stack or descriptors.
TreeSize tree_size(const std::filesystem::path& path);
// The same for `name` inside the open folder `parent` (a link there counts 0/0).
TreeSize tree_size_at(const platform::Fd& parent, const std::string& name);

namespace detail {
// For tests: runs in `copy_tree_counted` before each file is copied, with the path it is copied to
// (default: nothing).
extern tolvane::Hook<void(const std::filesystem::path& to)> before_copy_file;
}  // namespace detail

}  // namespace streamed_write
