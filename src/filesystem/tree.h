// The file view's tree of a folder: nested entries down to a depth, hidden names left out, links
// never listed nor followed, files of 10 MiB or more marked `excluded`, entries inside read-only
// folders of a window's home marked `read_only`, and, beside a session worktree, the large files
// only the user's folder holds ("ghost" entries). Also the one name filter of the tree, the file
// search and `can_open`, and the sort key of the tree's names.
//
// Errors of `read_tree` (the UI matches the first text exactly to tell a missing folder):
//   "Path is not a directory"                      the path is missing or is not a folder
//   "Cannot open the directory: <system text>"     its status or its listing is refused
//   "“<name>” may stand for an item whose name ..."  one of the path's names may stand for an
//                                                  entry shown `lossy_path` (files.h), whose
//                                                  twin it would list instead
// Inside the walk nothing fails: what cannot be read is skipped or listed without its marks.
//
// The walk keeps its own stack and holds only a few folders open, so no depth overflows a
// thread's stack or runs out of descriptors: a chain of 14,000 folders is listed to its end when
// the depth limit allows. The command's answer is written as JSON text while the walk goes
// (`write_tree_json`), one folder's listing held at a time; walks of more than 20,000 entries run
// at most two at once.
//
// Thread-safety: every function may be called from any thread. `read_tree`, `listed` and
// `can_open` block on the file system and take no lock of the application state; a listing cache
// belongs to one caller at a time.
//
// - Names: one filter (`filesystem::tree_visible`) for the tree, the search and `can_open`: a name
//   starting with "." is hidden unless it is ".claude", ".codex" or ".vibe", and node_modules,
//   __pycache__, target, dist, build, venv, .next, .venv, .turbo are hidden too; no walk lists or
//   follows a link. Sort and search keys are the root-locale full lower-casing (`utf8::lower_case`,
//   ICU).
//
// - Tree (`tree.h`, `home_context.h`): `read_directory_tree` down to `maxDepth`, regular files of
//   10,485,760 bytes or more `excluded`, entries below a read-only root of the window's cloud-drive
//   home `read_only` (the cached scan of `home_writability::scan`), and beside a session worktree
//   the oversized files only the user's folder holds ("ghosts"). `read_only_folders`,
//   `read_only_drafts` (`home_writability::blocked_drafts`); a window's focus marks its folder's
//   scan stale. The walk lists one folder at a time, sorts it and hands its entries on in answer
//   order (`filesystem/tree_walk.h`): `read_tree` builds the entries (tests, benchmarks), the
//   command's `write_tree_json` writes the answer's compact JSON text as it goes, in pieces of a
//   mebibyte of memory mapped straight from the system and joined once into a text of its exact
//   size (`filesystem/answer_text.h`, which the search's answer uses too); the handler hands that
//   text on through `Invocation::answer_json`, never held as a JSON value (a 100,000-file tree
//   peaks at about its answer's size, where the entries, the value and its text together took eight
//   times that). Walks past 20,000 entries take one of two slots, so at most two large walks run at
//   once. A walk (of the tree or a search) that listed 20,000 entries or more, every listing
//   counted, the user's side's and its user-only folders' included, gives free memory back as it
//   ends (`GIVE_BACK_AFTER_LISTED`), however small its answer; and the app sets the allocator up at
//   its start (`platform::keep_heaps_small`: no fast bins, a heap's free end cut back past 4 MiB,
//   blocks of 1 MiB or more mapped on their own), since `malloc_trim` cannot shrink a thread's own
//   heap: eight searches at once of a folder of 600,000 files, each answering `[]`, left the app
//   259 MB resident before (27 MB idle), 29 MB after (`SearchE2E`, `TreeE2E`). The user's side of
//   the ghosts is entered the way the worktree is: the window's home opened once, then each name
//   beneath it without following a link, on a second folder trail that goes down beside the
//   worktree's (and each user-only folder entered beneath its parent the same way), so a link in
//   the user's folder (`data -> /mnt/big`) shows nothing of what it leads to, wherever it stands,
//   and no path length cuts the ghosts short. The listed folder itself, when it lies in a window's
//   home or session worktree, is reached the same way: that folder opened by its path, then each
//   name below it without following a link, so a folder the tree showed and an agent swapped for a
//   link before the user opens it answers "Cannot open the directory: Not a directory" instead of
//   what the link leads to. A sub-folder that cannot be opened or listed, whatever the reason (no
//   access, no descriptor left, gone meanwhile), has `children` null (unknown), or only its ghost
//   entries when it has some, never `[]`; the listed folder itself opened but not listed fails with
//   "Cannot open the directory: " and the system's text. `html_preview::is_within_open_workspace`
//   makes every window's folder, referenced folders and session worktrees canonical at each call,
//   under the window map's lock. An entry whose name, or a folder's above it, is not UTF-8 shows it
//   with U+FFFD (so `report\xff.txt` and `report�.txt` show at one path) and carries
//   `"lossy_path":true` (a search hit too): its path is not its own, and the file commands, the
//   tree and the search refuse a path one of whose names may stand for such an entry (`files.h`); a
//   rename or a new folder to a name such an entry shows as is refused as taken. The ghosts' seen
//   set holds the worktree names' own bytes.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "filesystem/home_context.h"
#include "ground/result.h"

namespace trace {
class Trace;
}

namespace filesystem {

// A regular file of this many bytes or more is oversized (`excluded`).
inline constexpr std::uint64_t MAX_FILE_SIZE = 10'485'760;

// The name filter, whole name, byte for byte, case-sensitive: the empty name is visible; a name
// beginning with "." is visible only as ".claude", ".codex" or ".vibe"; "node_modules",
// "__pycache__", "target", "dist", "build" and "venv" are hidden; every other name is visible.
bool tree_visible(std::string_view name);

// The sort key of a name: its root-locale full lower case (`utf8::lower_case`), compared byte for
// byte. The tree sorts folders and files apart, each stably by this key.
std::string name_sort_key(std::string_view name);

// One node of the tree. JSON keys in field order, snake_case; `modified` left out when absent,
// `lossy_path` when false.
struct DirEntry {
    std::string name;  // ill-formed UTF-8 shown as U+FFFD
    std::string path;  // the listed folder joined with the name (a ghost: the path it would have)
    bool is_dir = false;
    // A folder's listing; none for files, folders below the depth limit and unreadable folders.
    std::optional<std::vector<DirEntry>> children;
    bool excluded = false;               // a file of MAX_FILE_SIZE bytes or more, or a ghost
    std::optional<std::uint64_t> size;   // only for an excluded file
    std::optional<std::uint64_t> modified;  // files only: milliseconds since the Unix epoch
    bool read_only = false;              // lies in a read-only root of the home; never a ghost
    // The entry's name, or a folder's above it, is not UTF-8: `path` shows it with U+FFFD and so
    // names another path or none. No command reaches the entry by it (they refuse such a path,
    // files.h), and the UI offers no action on the entry.
    bool lossy_path = false;

    bool operator==(const DirEntry&) const = default;
};

nlohmann::ordered_json json_of(const DirEntry& entry);
nlohmann::ordered_json json_of(const std::vector<DirEntry>& entries);

// Stable sort of one group by `name_sort_key`.
void sort_entries(std::vector<DirEntry>& entries);

// Every entry at every depth: each counts one plus its children's count.
std::size_t entry_count(const std::vector<DirEntry>& entries);

// Seconds x 1000 plus whole milliseconds of the status's modification time; none before the epoch.
std::optional<std::uint64_t> modified_millis(const struct stat& status);

// The entries of folder `path` down to `max_depth` (0: the folder's own entries only). With a
// context, the read-only map of its home is read once (`home_writability::scan::read_only_map`,
// which may walk a cloud folder) and the keys start at the context's key; its ghost folder brings
// the user-only large files. `trace` gets the child spans "read_only_map" and "walk".
tolvane::Result<std::vector<DirEntry>> read_tree(const std::filesystem::path& path, std::uint32_t max_depth,
                                                 const std::optional<HomeContext>& context, trace::Trace& trace);

// The same listing as the command answers it: `json_of(read_tree(...))` as compact text, written
// as the walk goes instead of built whole first, and the number of its entries at every depth.
struct TreeText {
    std::string json;
    std::size_t entries = 0;
};
tolvane::Result<TreeText> write_tree_json(const std::filesystem::path& path, std::uint32_t max_depth,
                                          const std::optional<HomeContext>& context, trace::Trace& trace);

// Folder path to whether it could be listed; kept by the caller across `can_open` calls.
using ListingCache = std::unordered_map<std::string, bool>;

// Whether `folder` can be opened for listing; in strict mode it must also be a folder by its own
// status (a link to a folder answers false). A cached answer is returned whatever mode stored it.
bool listed(ListingCache& cache, const std::filesystem::path& folder, bool strict);

// Whether the UI may open `root / rel`: `rel` has a parent (not empty), every component is a plain
// name the tree shows (no "/", "..", ".", hidden names), the root lists, every folder on the way
// lists strictly, and the last is a regular file by its own status (not a link).
bool can_open(const std::filesystem::path& root, const std::filesystem::path& rel, ListingCache& cache);

}  // namespace filesystem
