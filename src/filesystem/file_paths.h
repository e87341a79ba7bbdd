// Folder-internal: the path steps the single-file commands share. A path holding a NUL byte
// names nothing (the calls fail with EINVAL) rather than being cut short at the NUL.
//
// Thread-safety: pure functions over the file system; any thread.
#pragma once

#include <sys/stat.h>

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

}  // namespace filesystem::detail
