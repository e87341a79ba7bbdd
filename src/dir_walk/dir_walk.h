// A folder walk that honours ignore files, as the checkpoint code walks work trees: hidden entries
// included or not, `.gitignore` files (only inside a git repository), `.ignore` files, git's global
// excludes file, the repository's `info/exclude` and the ignore files of the parent folders
// honoured; symbolic links not followed; entries in directory order (unsorted); the root never
// filtered; an entry filter that prunes (a pruned folder is not entered); unreadable folders
// reported as errors and passed over. Ignore files are read only when they are regular files
// (never waiting on a pipe), at most git's 100 MiB, and, in the tree and its parents, never
// through a link.
//
// Thread-safety: a walk runs on the calling thread and shares nothing; callbacks run on it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace dir_walk {

enum class FileType { file, dir, symlink, other };

struct Entry {
    std::filesystem::path path;  // the root joined with the entry's relative path
    std::filesystem::path relative;  // empty for the root
    std::string name;                // the last component (bytes)
    std::size_t depth = 0;           // 0 for the root
    FileType type = FileType::other; // the entry's own type, links not followed
};

struct Options {
    bool hidden = true;  // true: names starting with "." are walked like any other
    bool git_ignore = true;
    bool ignore_files = true;   // `.ignore`
    bool git_global = true;
    bool git_exclude = true;
    bool parents = true;  // ignore files of the folders above the root
    // Links are never followed (the checkpoint walks must not leave the tree); a link is reported
    // as `symlink` whatever this says.
    bool follow_links = false;
    // Return false to prune an entry (a pruned folder is not entered). Not asked for the root.
    std::function<bool(const Entry& entry)> filter_entry;
};

enum class Control { go_on, stop };

// Visits the root and then every entry not ignored and not pruned. `on_entry` gets each entry;
// `on_error` each folder or entry that could not be read (the walk passes it over). Either may stop
// the walk.
void walk(const std::filesystem::path& root, const Options& options,
          const std::function<Control(const Entry& entry)>& on_entry,
          const std::function<Control(const std::string& error)>& on_error = {});

}  // namespace dir_walk
