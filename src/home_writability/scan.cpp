// The read-only map cache: one process-wide table of slots behind one mutex, and the two lookups
// on paths that the scan and its callers share.
#include "home_writability/scan.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <mutex>
#include <utility>

#include "lib/utf8.h"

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

// The pieces of a home-relative key or path: split at "/", empty pieces ignored.
std::vector<std::string_view> key_pieces(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

bool is_plain_name(const fs::path& part) {
    return !part.empty() && part != "." && part != ".." && !part.has_root_path();
}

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

}  // namespace

tolvane::Hook<Instant()> clock([] { return std::chrono::steady_clock::now(); });

std::optional<std::string> ReadOnlyMap::blocking_root(std::string_view relative_path) const {
    const std::vector<std::string_view> path = key_pieces(relative_path);
    for (const std::string& root : roots) {
        const std::vector<std::string_view> pieces = key_pieces(root);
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
