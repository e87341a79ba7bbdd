// The read-only map cache: one process-wide table of slots behind one mutex, the two lookups on
// paths that the scan and its callers share, and the scan that fills the cache: one walk of the
// folder through the shared folder walker, its decisions made in the walker's entry filter.
#include "home_writability/scan.h"
#include "home_writability/pieces.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "dir_walk/dir_walk.h"
#include "ground/utf8.h"
#include "logging/logging.h"
#include "references/references.h"

namespace home_writability::scan {
namespace {

namespace fs = std::filesystem;

// The table and its lock ("read-only map cache"). Lives with the process: slots are never
// removed, and a pool task may still ask at exit.
struct ReadOnlyMapCache {
    std::mutex mutex;
    std::map<fs::path, Slot> slots;
};

ReadOnlyMapCache& read_only_map_cache() {
    static ReadOnlyMapCache* cache = new ReadOnlyMapCache;
    return *cache;
}

// The components of `p` as passed in, without the empty one a trailing separator leaves.
std::vector<fs::path> folder_components(const fs::path& p) {
    std::vector<fs::path> parts;
    for (const fs::path& part : p) {
        if (!part.empty()) parts.push_back(part);
    }
    return parts;
}

// The cache key: the folder rebuilt from its components, so "/a/b/", "/a//b" and "/a/b" meet.
fs::path folder_cache_key(const fs::path& folder) {
    fs::path key;
    for (const fs::path& part : folder_components(folder)) key /= part;
    return key;
}

bool is_plain_name(const fs::path& part) {
    return !part.empty() && part != "." && part != ".." && !part.has_root_path();
}

constexpr std::string_view SCAN_LOG_TARGET = "tolvane_desktop_lib::home_writability::scan";

bool is_fresh(const Slot& s, Instant now) { return !s.stale || now - s.scanned_at < STALE_MAP_SERVED_FOR; }

// Runs `fn(slot)` under the cache lock on the folder's slot, created empty when missing.
template <class Fn>
auto with_slot(const fs::path& folder, Fn&& fn) {
    ReadOnlyMapCache& cache = read_only_map_cache();
    fs::path key = folder_cache_key(folder);
    std::lock_guard<std::mutex> lock(cache.mutex);
    return fn(cache.slots[std::move(key)]);
}

// Runs `fn(slot pointer)` under the cache lock; null when the folder has no slot.
template <class Fn>
auto with_existing_slot(const fs::path& folder, Fn&& fn) {
    ReadOnlyMapCache& cache = read_only_map_cache();
    const fs::path key = folder_cache_key(folder);
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto it = cache.slots.find(key);
    return fn(it == cache.slots.end() ? static_cast<const Slot*>(nullptr) : &it->second);
}

// The scan lock registry: one lock per folder (by cache key), made on first use, never removed.
struct ScanLockRegistry {
    std::mutex mutex;  // "scan lock registry"
    std::map<fs::path, std::shared_ptr<std::mutex>> locks;
};

ScanLockRegistry& scan_lock_registry() {
    static ScanLockRegistry* registry = new ScanLockRegistry;
    return *registry;
}

// The folder's "read-only scan lock"; the registry's own lock is released before it is returned.
std::shared_ptr<std::mutex> scan_lock_of(const fs::path& folder) {
    ScanLockRegistry& registry = scan_lock_registry();
    fs::path key = folder_cache_key(folder);
    std::lock_guard<std::mutex> lock(registry.mutex);
    std::shared_ptr<std::mutex>& held = registry.locks[std::move(key)];
    if (!held) held = std::make_shared<std::mutex>();
    return held;
}

// A folder status that shows a directory lacking the owner's write or search bit.
bool is_read_only_status(const struct stat& st) {
    return S_ISDIR(st.st_mode) && (st.st_mode & (S_IWUSR | S_IXUSR)) != (S_IWUSR | S_IXUSR);
}

// What one walk gathers: the roots found so far behind their own lock ("read-only roots mutex"),
// the count of folders examined and the truncated flag.
struct ScanProgress {
    std::mutex roots_mutex;
    std::vector<std::string> roots;
    std::size_t examined = 0;
    bool truncated = false;
};

// The walker's entry filter: true keeps (enters) the entry, false skips it.
bool keep_while_scanning(const fs::path& folder, const dir_walk::Entry& entry, Instant began, ScanProgress& progress) {
    if (entry.type != dir_walk::FileType::dir) return false;
    if (entry.name == ".git") return false;
    if (progress.truncated) return false;
    if (++progress.examined > SCAN_FOLDER_BUDGET) {
        progress.truncated = true;
        return false;
    }
    on_scan_folder(entry.path);
    if (clock() - began > SCAN_TIME_BUDGET) {
        progress.truncated = true;
        return false;
    }
    struct stat st {};
    if (::stat(entry.path.c_str(), &st) != 0) return true;
    if (!is_read_only_status(st)) return true;
    if (std::optional<std::string> key = home_relative_key(folder, entry.path)) {
        std::lock_guard<std::mutex> lock(progress.roots_mutex);
        progress.roots.push_back(std::move(*key));
    }
    return false;
}

// One walk of the folder: its read-only roots, sorted by their bytes without repeats.
ReadOnlyMap walk_for_read_only_roots(const fs::path& folder) {
    ScanProgress progress;
    const Instant began = clock();
    dir_walk::Options options;
    options.hidden = true;
    options.follow_links = false;
    options.filter_entry = [&](const dir_walk::Entry& entry) {
        return keep_while_scanning(folder, entry, began, progress);
    };
    dir_walk::walk(
        folder, options, [](const dir_walk::Entry&) { return dir_walk::Control::go_on; },
        [](const std::string& error) {
            logging::debug(SCAN_LOG_TARGET, "writability scan skipped an entry: " + logging::outside_value(error));
            return dir_walk::Control::go_on;
        });

    ReadOnlyMap map;
    {
        std::lock_guard<std::mutex> lock(progress.roots_mutex);
        map.roots = std::move(progress.roots);
    }
    std::sort(map.roots.begin(), map.roots.end());
    map.roots.erase(std::unique(map.roots.begin(), map.roots.end()), map.roots.end());
    map.truncated = progress.truncated;
    if (map.truncated) {
        logging::warn(SCAN_LOG_TARGET, "writability scan of \"" + logging::outside_value(folder.string()) +
                                           "\" hit its budget — " + std::to_string(map.roots.size()) +
                                           " read-only folder(s) found, the rest of the folder is unclassified");
    }
    return map;
}

// The map of a folder whose own status says read-only (the single empty root), else its walk.
ReadOnlyMap scan_folder(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && is_read_only_status(st)) return ReadOnlyMap{{""}, false};
    return walk_for_read_only_roots(folder);
}

}  // namespace

tolvane::Hook<Instant()> clock([] { return std::chrono::steady_clock::now(); });
tolvane::Hook<void(const fs::path& folder)> on_scan_folder([](const fs::path&) {});

ReadOnlyMap read_only_map(const fs::path& folder) {
    if (!references::detect_cloud_kind(folder)) return ReadOnlyMap{};
    if (std::optional<ReadOnlyMap> served = fresh(folder)) return std::move(*served);

    const std::shared_ptr<std::mutex> scan_lock = scan_lock_of(folder);
    std::lock_guard<std::mutex> scanning(*scan_lock);
    if (std::optional<ReadOnlyMap> stored_meanwhile = fresh(folder)) return std::move(*stored_meanwhile);

    const std::uint64_t generation_seen = generation(folder);
    ReadOnlyMap map = scan_folder(folder);
    store(folder, map, generation_seen);
    return map;
}

std::optional<std::string> ReadOnlyMap::blocking_root(std::string_view relative_path) const {
    const std::vector<std::string_view> path = path_pieces(relative_path);
    for (const std::string& root : roots) {
        const std::vector<std::string_view> pieces = path_pieces(root);
        if (pieces.size() > path.size()) continue;
        if (std::equal(pieces.begin(), pieces.end(), path.begin())) return root;
    }
    return std::nullopt;
}

std::optional<ReadOnlyMap> cached_read_only_map(const fs::path& folder) {
    return with_existing_slot(folder, [](const Slot* s) { return s ? s->map : std::nullopt; });
}

std::optional<ReadOnlyMap> fresh(const fs::path& folder) {
    const Instant now = clock();
    return with_existing_slot(folder, [&](const Slot* s) -> std::optional<ReadOnlyMap> {
        if (!s || !s->map || !is_fresh(*s, now)) return std::nullopt;
        return s->map;
    });
}

void mark_stale(const fs::path& folder) {
    with_slot(folder, [](Slot& s) {
        ++s.generation;
        if (s.map) s.stale = true;
    });
}

void forget(const fs::path& folder) {
    with_slot(folder, [](Slot& s) {
        ++s.generation;
        s.map.reset();
        s.stale = false;
    });
}

std::uint64_t generation(const fs::path& folder) {
    return with_slot(folder, [](Slot& s) { return s.generation; });
}

bool store(const fs::path& folder, ReadOnlyMap map, std::uint64_t generation_seen) {
    const Instant now = clock();
    return with_slot(folder, [&](Slot& s) {
        if (s.generation != generation_seen) return false;
        s.map = std::move(map);
        s.scanned_at = now;
        s.stale = false;
        return true;
    });
}

std::optional<Slot> slot(const fs::path& folder) {
    return with_existing_slot(folder, [](const Slot* s) { return s ? std::optional<Slot>(*s) : std::nullopt; });
}

std::optional<std::string> home_relative_key(const fs::path& folder, const fs::path& path) {
    const std::vector<fs::path> top = folder_components(folder);
    const std::vector<fs::path> parts = folder_components(path);
    if (parts.size() < top.size() || !std::equal(top.begin(), top.end(), parts.begin())) return std::nullopt;
    std::string key;
    for (auto it = parts.begin() + static_cast<std::ptrdiff_t>(top.size()); it != parts.end(); ++it) {
        if (!is_plain_name(*it)) return std::nullopt;
        if (!key.empty()) key += '/';
        key += utf8::lossy(it->native());
    }
    return key;
}

}  // namespace home_writability::scan
