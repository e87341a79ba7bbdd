// Which folders of a workspace folder the user cannot write into: the answer of one walk of the
// folder, kept in a process-wide cache per workspace folder. The file tree, the list of read-only
// folders and the integrity advisory read the cache; the folder watcher and the working-folder
// command report changes with `mark_stale`; a failed write into the folder drops its answer with
// `forget`.
//
// So far this header holds the cache and the two lookups on paths; the walk that fills the cache
// (`read_only_map`) is added beside them later. A walk uses the cache in two steps: before it
// starts it notes the folder's `generation`, and when it has its map it calls `store` with that
// number, which keeps the map only when no `mark_stale` or `forget` came in meanwhile (the change
// report wins over the result of a walk that was already running).
//
// Folders are keys compared component by component, as passed in, without resolving anything:
// "/a/b", "/a//b" and "/a/b/" name one folder; "/a/./b", "/a/c/../b" and a link to "/a/b" are
// other folders.
//
// Thread-safety: every function may be called from any thread. The cache sits behind one plain
// mutex (named "read-only map cache" in diagnostics), held only for a lookup or an update; the
// clock hook is called before it is taken. Nothing here blocks on the file system. Slots are
// never removed; the cache lives for the whole run and is never saved.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/hook.h"

namespace home_writability::scan {

// The cache lock's name in diagnostics.
inline constexpr std::string_view CACHE_LOCK_NAME = "read-only map cache";

// A map marked stale is still served until this long after its scan.
inline constexpr std::chrono::seconds STALE_MAP_SERVED_FOR{30};

using Instant = std::chrono::steady_clock::time_point;

// The answer of one scan. A home-relative key is a path inside the workspace folder written as its
// component names joined with "/", without a leading or trailing "/"; the empty key is the
// workspace folder itself.
struct ReadOnlyMap {
    // Keys of read-only folders (folders the walk did not enter), sorted by their bytes, without
    // repeats: empty, or the single empty key, or keys of folders inside the workspace folder.
    std::vector<std::string> roots;
    // The walk stopped at its budget: folders after that point are unclassified.
    bool truncated = false;

    // The first root, in the map's order, that contains `relative_path`, or none. Both are split
    // at "/" with empty pieces ignored; a root contains a path whose leading pieces are the root's
    // pieces (itself included: "docs" contains "docs" and "docs/a.txt", not "docs2/a.txt"); the
    // empty root contains every path.
    std::optional<std::string> blocking_root(std::string_view relative_path) const;

    bool operator==(const ReadOnlyMap&) const = default;
};

// The cache's entry for one workspace folder.
struct Slot {
    std::optional<ReadOnlyMap> map;  // the stored map, or none
    Instant scanned_at{};            // when `map` was stored (by `clock`)
    bool stale = false;              // a change was reported after `map` was stored
    std::uint64_t generation = 0;    // raised by every `mark_stale` and `forget`
};

// The monotonic clock behind `scanned_at` and the freshness rule; tests move it.
// Default: std::chrono::steady_clock::now().
extern tolvane::Hook<Instant()> clock;

// A copy of the stored map whatever its age or staleness; none when no map is stored. Never
// scans and never creates a slot.
std::optional<ReadOnlyMap> cached_read_only_map(const std::filesystem::path& folder);

// A copy of the stored map when it is fresh, else none. A map is fresh unless it is stale and at
// least `STALE_MAP_SERVED_FOR` (30 whole seconds) has passed since it was stored: a map never
// marked stale stays fresh however old it is. Never scans and never creates a slot.
std::optional<ReadOnlyMap> fresh(const std::filesystem::path& folder);

// A change in the folder: raises the slot's generation (creating an empty slot when there is
// none) and marks a stored map stale.
void mark_stale(const std::filesystem::path& folder);

// Drops the folder's stored map and raises the slot's generation (creating an empty slot when
// there is none).
void forget(const std::filesystem::path& folder);

// The slot's generation, creating an empty slot when there is none. A scan notes it before it
// starts walking.
std::uint64_t generation(const std::filesystem::path& folder);

// Stores `map` for the folder (its `scanned_at` now by `clock`, not stale) when the slot's
// generation still equals `generation_seen`; otherwise leaves the slot alone. Creates an empty
// slot when there is none. Answers whether the map was stored.
bool store(const std::filesystem::path& folder, ReadOnlyMap map, std::uint64_t generation_seen);

// A copy of the folder's slot, or none when it has none. Never creates a slot.
std::optional<Slot> slot(const std::filesystem::path& folder);

// The key of `path` inside `folder`: none when `path` does not start with the components of
// `folder` or when a component after them is not a plain name ("." or "..", for example);
// otherwise the remaining names as text (ill-formed UTF-8 shown as U+FFFD) joined with "/".
// Empty components (a trailing "/") are ignored in both.
// `folder` itself gives the empty key. Compares the components as passed in, like the cache's
// keys; touches no file.
std::optional<std::string> home_relative_key(const std::filesystem::path& folder, const std::filesystem::path& path);

}  // namespace home_writability::scan
