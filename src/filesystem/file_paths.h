// Folder-internal: the path steps the single-file commands share. A path holding a NUL byte
// names nothing (the calls fail with EINVAL) rather than being cut short at the NUL.
//
// Thread-safety: pure functions over the file system; any thread.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "ground/result.h"

namespace filesystem::detail {

// The system's description of an errno value ("No such file or directory").
std::string system_text(int code);

// stat(2) following links / lstat(2): 0, or -1 with errno set.
int stat_following(const std::string& path, struct stat& st);
int stat_itself(const std::string& path, struct stat& st);

// The real path of an existing item (links and dot components resolved), or the system text.
tolvane::Result<std::string> canonical_path(const std::string& path);

// The last component of a path as text ("" for "/"); trailing slashes do not count.
std::string file_name_of(const std::string& path);

// The folder part of `path` as sent, trailing slashes dropped first: "/a" for "/a/b/", "/" for
// "/a", "" for a relative "a"; none for "/" and "" (no parent).
bool parent_of(const std::string& path, std::string& parent);

// `folder` joined with one name.
std::string join_name(const std::string& folder, const std::string& name);

// The refusal of a path that may stand for an entry whose name is not UTF-8: one of its names
// holds U+FFFD, and the folder above that name holds another entry that shows as that name (the
// tree and the search show bytes that are not UTF-8 as U+FFFD, one per byte). Such a path names
// two entries, or only one the UI cannot name, so no command acts on it: "“<name as shown>” may
// stand for an item whose name is not valid UTF-8, which shows the same way. Nothing was changed —
// rename that item outside the app, then try again." None for any other path (without U+FFFD,
// the common case, nothing is read).
std::optional<std::string> shown_alike_refusal(const std::string& path);

// Whether a new entry `name` in `folder` would show as an entry that is already there: `name`
// holds U+FFFD and an entry whose name is not UTF-8 shows as it. The UI takes that name for
// taken; made, it would be a second entry at one shown path, which no command acts on any more.
bool shown_by_another(const std::string& folder, const std::string& name);

}  // namespace filesystem::detail
