// Finding files by a fragment of their name or path: the walk behind the command `search_files`,
// which the UI uses to look up a file or folder the user references in a message.
//
// The walk shows only what the file tree shows (`tree_visible`: a hidden folder is never entered),
// never lists nor follows a symbolic link, and stops as soon as it holds `limit` hits, so a short
// limit on a large tree reads only as much as it needs. It runs depth first, pre-order, in the
// order the system lists each folder; nothing is sorted, so a folder comes before its contents.
//
// Thread-safety: pure functions over the file system; they touch no shared state, so any number of
// searches may run at once on any threads.
//
// - Search (`search.h`): depth first in listing order, a folder before its contents, a hit when the
//   lower-cased name or relative path holds the lower-cased query; stops at `limit`. A folder the
//   user may not read, or that is gone, is passed over; one that cannot be opened or listed because
//   the app ran short (EMFILE, ENFILE, ENOMEM) fails the search with "Cannot open the directory: "
//   and the system's text, and a warning, instead of answering a short list as whole. The paths of
//   the folder being listed are three texts that grow by a name on the way down and shrink on the
//   way up. The command's answer is written as JSON text while the walk goes (`write_search_json`,
//   in the tree's pieces of mapped memory, `filesystem/answer_text.h`) and handed on through
//   `Invocation::answer_json`: a search that matches a whole wide folder peaks at about its
//   answer's size (123 MB answered: the app's peak grew by 124 MB and all of it went back after the
//   write), where the hits, their JSON value, the frame's copy of it and its text took four times
//   that, and what the value freed after the bridge's `malloc_trim` stayed resident.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"

namespace filesystem {

// One hit, its fields in the order of its JSON keys (snake_case, compact; `lossy_path` left out
// when false).
struct FileMatch {
    std::string name;           // the entry's name; bytes that are not UTF-8 shown as U+FFFD
    std::string path;           // the walked folder joined with the name, as text (U+FFFD likewise)
    std::string relative_path;  // below the search root, "/" between components
    bool is_dir = false;        // true for folders
    // `path` shows bytes that are not UTF-8 as U+FFFD, so it is not the entry's path: no command
    // reaches the entry by it (as `DirEntry::lossy_path`).
    bool lossy_path = false;

    bool operator==(const FileMatch&) const = default;
};

// The text of `search_files` for a `working_dir` that is missing or not a folder (a link to a
// folder is followed and accepted).
inline constexpr std::string_view NOT_A_DIRECTORY = "Path is not a directory";
// The start of its text, followed by the system's, for a folder it could not open or list because
// the app ran short of descriptors or memory ("Cannot open the directory: Too many open files"):
// it does not answer what it found so far as if it were everything.
inline constexpr std::string_view CANNOT_OPEN_PREFIX = "Cannot open the directory: ";

// Appends to `hits`, in walk order, every visible entry below `folder` whose lower-cased name, or
// else lower-cased path relative to `root`, contains `lower_query` byte for byte, until `hits`
// holds `limit` entries. A folder is entered whether or not it matched. Reports nothing: a folder,
// entry or metadata that cannot be read is skipped (and a shortage of descriptors or memory ends
// the walk there). `lower_query` must already be lower case.
void collect_file_matches(const std::filesystem::path& folder, const std::filesystem::path& root,
                          std::string_view lower_query, std::uint64_t limit, std::vector<FileMatch>& hits);

// The command's work: `working_dir` must be a folder (links followed), else NOT_A_DIRECTORY (and
// a path that may stand for an entry whose name is not UTF-8 is refused as the file commands
// refuse it, files.h); the query is lower-cased by the root locale's full case mapping; the first
// `limit` hits come back (`limit` 0 answers none without reading the folder). A folder that may
// not be read, or is gone, is passed over; one that could not be opened or listed for want of
// descriptors or memory fails the search with CANNOT_OPEN_PREFIX and the system's text (and a
// warning in the log).
tolvane::Result<std::vector<FileMatch>> search_files(const std::filesystem::path& working_dir,
                                                     std::string_view query, std::uint64_t limit);

// The command's answer: `to_json(*search_files(...)).dump()`, written as compact text while the
// walk goes instead of built whole first (the hits, a JSON value of them, then its text), so a
// search with a large limit over a wide folder costs about its answer's size; and the number of
// hits. Fails as `search_files` does.
struct SearchText {
    std::string json;
    std::size_t hits = 0;
};
tolvane::Result<SearchText> write_search_json(const std::filesystem::path& working_dir, std::string_view query,
                                              std::uint64_t limit);

// The hits as the UI receives them: an array of {name, path, relative_path, is_dir}.
nlohmann::ordered_json to_json(const std::vector<FileMatch>& hits);

}  // namespace filesystem
