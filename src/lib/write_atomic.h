// Atomic state-file writes, and setting aside a state file that no longer parses.
//
// `write_atomic` replaces a file's whole content so that a reader sees the old content or the new,
// never a mix or a truncated file: the bytes go to a file without a name in the same folder
// (O_TMPFILE), which is flushed to disk, named as a hidden sibling and renamed over the target at
// once, so a process killed while it writes leaves nothing behind; where the file system cannot
// make such a file the bytes go to the hidden sibling from the start. No failure leaves the
// temporary file behind.
// Neither function takes a lock: a caller rewriting a shared file holds that file's lock around
// its whole read, change and write. Safe on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ground/result.h"

namespace tolvane {

// Errors: "path has no parent", "invalid file name", "open tmp: <os text>", "write tmp: <os
// text>", "close tmp: <os text>", "sync tmp: <os text>", "link tmp: <os text>", "rename: <os text>".
Status write_atomic(const std::filesystem::path& path, std::string_view bytes);
// The same for the file `name` (one component) in the folder open as `folder` (O_PATH is enough):
// the temporary and the rename stay in that very folder, wherever its path leads by now.
Status write_atomic_at(int folder, const std::string& name, std::string_view bytes);

// The outcome of setting a file aside.
struct SetAside {
    bool moved = false;
    std::filesystem::path new_path;  // "<name>.unreadable" beside it
    std::string error;               // when not moved: the system's text
};

// Renames an unparsable file to "<name>.unreadable" (replacing an older copy in the same step) and
// logs a warning. When the rename fails the file is left as it was and the caller must not write
// over it.
SetAside set_aside_unreadable(const std::filesystem::path& path);

// The one reader of state and settings files (the app's own and the few it reads in a user's
// folder). Reads a regular file of at most `limit` bytes whole into `out`; answers 0 or the errno
// of the failure (`out` then empty). The open never waits (a pipe without a writer opens at once)
// and, with `follow_links` false, never goes through a link in the file's own place (ELOOP); a
// folder answers EISDIR and anything else that is not a regular file (a pipe, a device) EINVAL,
// unread; a longer file (also one that grows past `limit` while it is read) EFBIG, so a link to
// /dev/zero or a huge sparse file is never read into memory. Callers pick a limit fitting the file:
// state files are small.
int read_regular_file(const std::filesystem::path& file, std::string& out, std::uint64_t limit, bool follow_links);
// The same for a descriptor the caller opened (with O_NONBLOCK, for the same reason) and closes.
int read_regular_fd(int fd, std::string& out, std::uint64_t limit);

// The text of a failure of `read_regular_file`: "not a regular file" (EINVAL), "larger than
// <limit> bytes" (EFBIG), "a symbolic link" (ELOOP when links are not followed), else the system's
// text ("Is a directory" for a folder).
std::string read_failure_text(int err, std::uint64_t limit, bool follow_links);

// `read_regular_file` for a store that tells "not there" from the other failures: the file's whole
// content; none when it does not exist; `read_failure_text` on any other failure, which the store
// handles by its rule for a file that cannot be read (defaults, saves kept off), never by waiting.
Result<std::optional<std::string>> read_regular_if_exists(const std::filesystem::path& path, std::uint64_t limit,
                                                          bool follow_links = true);

// What `read_or_none` reads at most unless its caller says otherwise.
inline constexpr std::uint64_t READ_OR_NONE_LIMIT = 64ull << 20;

// `read_regular_file` for readers to whom any failure means "nothing there": the content of a
// regular file of at most `limit` bytes, or none. The files may be other programs': a pipe, a
// device, a folder or a longer file is none, unread.
std::optional<std::string> read_or_none(const std::filesystem::path& path, std::uint64_t limit = READ_OR_NONE_LIMIT);

namespace detail {
// For the benchmark that measures what the flush costs: unflushed, the file is still the old one or
// the new one after a killed process, but only a flush keeps it so through a power loss.
Status write_atomic(const std::filesystem::path& path, std::string_view bytes, bool flush);
}  // namespace detail

}  // namespace tolvane
