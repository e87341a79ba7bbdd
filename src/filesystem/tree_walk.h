// Folder-internal: the file tree's walk. It lists one folder at a time, sorts that folder's
// entries, and hands them to a sink in answer order, entering each folder as it is handed over;
// so what the walk holds is the listings of the folders on its way down, never the whole tree.
// It keeps its own stack and holds only a few folders open (`platform::FolderTrail`), so no depth
// overflows a thread's stack or runs it out of descriptors. Beside a session worktree the user's
// folder is walked on a trail of its own, entered by the same names without following a link, so
// a link in the user's folder never shows what it leads to. The two sinks build the entries
// (`read_tree`) or write the answer's JSON text straight away (`write_tree_json`).
//
// Thread-safety: a walk and its sink belong to one thread. Walks that pass LARGE_WALK_ENTRIES
// entries take one of LARGE_WALKS_AT_ONCE slots first and wait while none is free.
//
// - Walks: the tree, the search, the ghost subtrees, the tree copy and the tree size keep their own
//   stack and walk on a folder trail (`platform/folder_trail.h`): each folder entered by name
//   beneath the one above without following a link, at most the 16 nearest (and the top) held open,
//   an ancestor closed on the way down reopened through ".." (or by name from the top) only when it
//   is still the folder the walk came down through, else passed over as unreadable with a warning.
//   So no depth overflows a thread's stack or silently drops what lies below under a desktop's
//   1,024 descriptors: a chain of 14,000 folders is searched and listed to its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/hook.h"
#include "platform/dirfd.h"

namespace home_writability::scan {
struct ReadOnlyMap;
}

namespace filesystem::detail {

// A walk past this many entries is a large one.
inline constexpr std::size_t LARGE_WALK_ENTRIES = 20'000;
// A walk (of the tree or of a search) that listed this many entries, every folder's listing
// counted, the user's side's and its user-only folders' included, gives free memory back to the
// system as it ends (platform::give_free_memory_back): its listings are freed by then, but the
// allocator would keep their pages, however small the answer.
inline constexpr std::size_t GIVE_BACK_AFTER_LISTED = LARGE_WALK_ENTRIES;
// How many large walks run at once; the others wait for a slot (each holds its listings and its
// answer, which for a tree of 100,000 files runs to tens of megabytes).
inline constexpr std::size_t LARGE_WALKS_AT_ONCE = 2;

// For tests: runs when a walk has taken a large walk's slot, with the number of large walks now
// running (default: nothing).
extern tolvane::Hook<void(std::size_t running)> large_walk_started;

// One entry as the sink receives it.
struct TreeRecord {
    std::string_view name;
    std::string_view path;
    bool is_dir = false;
    bool excluded = false;
    std::optional<std::uint64_t> size;
    std::optional<std::uint64_t> modified;
    bool read_only = false;
    // `path` (or `name`) shows bytes that are not UTF-8 as U+FFFD: it is not the entry's path.
    bool lossy_path = false;
};

class TreeSink {
public:
    virtual ~TreeSink() = default;
    // An entry without a listing of its own: a file, or a folder with `children` null.
    virtual void leaf(const TreeRecord& record) = 0;
    // A folder whose listing follows, up to the matching `end_folder`.
    virtual void begin_folder(const TreeRecord& record) = 0;
    virtual void end_folder() = 0;
};

struct TreeWalkSetup {
    std::uint32_t max_depth = 0;
    // The key of the listed folder below its home ("" for the home itself or without a context).
    std::string prefix;
    const home_writability::scan::ReadOnlyMap* map = nullptr;
    // When the listed folder lies in a session worktree: the window's home folder and the names of
    // the listed folder below the worktree, its own bytes, in order. The user's side is the home's
    // folder at those names, entered one name at a time without following a link; its folders are
    // entered the same way as the walk enters the worktree's, so a link there leads nowhere.
    std::optional<std::string> ghost_home;
    std::vector<std::string> ghost_names;
};

// Lists the folder open as `top` (whose path is `path`) into `sink`: its entries, each folder's
// listing below it down to the depth limit, and the ghost entries. A folder below `top` that
// cannot be opened or listed is a leaf (`children` null) unless it has ghost entries to show.
// Answers how many entries were handed over, at every depth; fails, having handed over nothing,
// with the system's error when `top` itself cannot be listed. Gives memory back after a walk that
// listed GIVE_BACK_AFTER_LISTED entries or more.
platform::SysResult<std::size_t> walk_tree(platform::Fd top, const std::string& path, const TreeWalkSetup& setup,
                                           TreeSink& sink);


}  // namespace filesystem::detail
