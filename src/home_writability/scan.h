// Which folders of a workspace folder the user cannot write into: the answer of one walk of the
// folder, kept in a process-wide cache per workspace folder. The file tree, the list of read-only
// folders and the integrity advisory read the cache; the folder watcher and the working-folder
// command report changes with `mark_stale`; a failed write into the folder drops its answer with
// `forget`.
//
// `read_only_map` fills the cache: for a folder on a cloud drive (by its path text) it serves a
// fresh stored map, else walks the folder once under the folder's scan lock and stores the map it
// found, unless a `mark_stale` or `forget` came in while it walked (the change report wins over
// the result of a walk that was already running: that walk's map goes to its caller only). The
// walk goes through `dir_walk::walk` with every ignore source, hidden folders included, links
// never followed; it never enters `.git`, a read-only folder or an ignored folder, never looks at
// a file, and stops entering folders after 20,000 folders or 5 seconds (the map is then
// `truncated`, and a warning says so). A folder is read-only when its status (links followed)
// lacks the owner's write or search permission bit. Entries the walker cannot read are passed
// over with a debug line "writability scan skipped an entry: <error>".
//
// Folders are keys compared component by component, as passed in, without resolving anything:
// "/a/b", "/a//b" and "/a/b/" name one folder; "/a/./b", "/a/c/../b" and a link to "/a/b" are
// other folders.
//
// Thread-safety: every function may be called from any thread. The cache sits behind one plain
// mutex (named "read-only map cache" in diagnostics), held only for a lookup or an update; the
// clock hook is called before it is taken. Only `read_only_map` touches the file system: it
// blocks (run it off the asynchronous runtime), and holds the folder's scan lock ("read-only scan
// lock", found in the "scan lock registry" under that registry's own lock, which is released
// first) across its whole walk, so two callers asking for one folder at once cause one walk and
// different folders are walked in parallel. The cache lock is taken only briefly inside a scan,
// never together with the lock of the roots found so far ("read-only roots mutex"). Slots and
// scan locks are never removed; the cache lives for the whole run and is never saved.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/hook.h"

namespace home_writability::scan {

// The locks' names in diagnostics.
inline constexpr std::string_view CACHE_LOCK_NAME = "read-only map cache";
inline constexpr std::string_view SCAN_LOCK_NAME = "read-only scan lock";
inline constexpr std::string_view SCAN_REGISTRY_LOCK_NAME = "scan lock registry";
inline constexpr std::string_view ROOTS_LOCK_NAME = "read-only roots mutex";

// A walk's budget: it examines at most this many folders and enters none after this long.
inline constexpr std::size_t SCAN_FOLDER_BUDGET = 20'000;
inline constexpr std::chrono::seconds SCAN_TIME_BUDGET{5};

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

// The monotonic clock behind `scanned_at`, the freshness rule and a walk's time budget; tests
// move it.
// Default: std::chrono::steady_clock::now().
extern tolvane::Hook<Instant()> clock;

// Called with each folder a walk counts against its budget (its full path), right before the
// walk's time test, on the walking thread. Tests use it to report a change or move the clock in
// the middle of a walk. Default: does nothing.
extern tolvane::Hook<void(const std::filesystem::path& folder)> on_scan_folder;

// The read-only folders of the workspace folder `folder`, in order:
// 1. a folder with no cloud kind (`references::detect_cloud_kind`) answers the empty map at once:
//    nothing is walked and no slot is created;
// 2. a fresh stored map is answered (`fresh`);
// 3. the folder's scan lock is taken, and a map another caller stored meanwhile is answered;
// 4. the slot's generation is noted;
// 5. a folder whose own status shows a directory without the owner's write or search bit is the
//    single empty root, without a walk; otherwise the folder is walked (a status that cannot be
//    read still gets the walk);
// 6. the map is stored when the generation has not moved (`store`) and answered either way.
// Never fails: what cannot be read is passed over. A walk cut short by its budget logs at warn
// `writability scan of "<folder>" hit its budget — <n> read-only folder(s) found, the rest of the
// folder is unclassified`.
ReadOnlyMap read_only_map(const std::filesystem::path& folder);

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
