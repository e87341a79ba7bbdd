// The junk names that operating systems and file managers scatter through folders (".DS_Store",
// "Thumbs.db", "._*" and the like): predicates that drop them from watcher events, folder-change
// reports and tree walks, and the managed block of ignore patterns kept at the end of a private
// repository's `info/exclude`, so that git leaves these files untracked in every worktree.
//
// Thread-safety: the predicates are pure. `ensure_excludes` takes no lock: calls on one repository
// may run at once, since each computes the same content and replaces the file atomically.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "ground/result.h"

namespace tolvane_ignore {

// True when `name` matches a junk entry: whole-name entries must equal it, prefix entries ("._",
// "~$") must begin it; ASCII letters compare without case, every other byte exactly. An empty
// name is never junk.
bool is_junk_name(std::string_view name);

// True when any ordinary component of `path` (a folder or the file name; the root, `.` and `..`
// are skipped) is a junk name, so everything inside a junk folder is junk too. Components that
// are not UTF-8 are compared with their ill-formed bytes shown as U+FFFD.
bool is_junk_path(const std::filesystem::path& path);

// The managed block: the begin marker, a comment and a case-insensitive pattern line per junk
// entry (no comment for entries without letters), the end marker; each line ends with "\n".
std::string managed_block();

// Makes the managed block present, current and last in `<repository>/info/exclude`, keeping every
// other line in its order (line endings become "\n"). A file already current is not written.
// Errors: "create <quoted info folder>: <os text>", "read <quoted file>: <os text>",
// "<quoted file> is not valid UTF-8; refusing to overwrite it" (the file is left alone), or the
// text of `write_atomic`.
tolvane::Status ensure_excludes(const std::filesystem::path& repository);

// A path in double quotes, as error texts and log lines show it: `"`, `\` and control characters
// escaped with a backslash, bytes that are not UTF-8 as `\xNN`.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace tolvane_ignore
