// The file tree's walk: one folder's listing at a time, sorted, handed to the sink in answer order.
#include "filesystem/tree_walk.h"

#include <fcntl.h>
#include <cerrno>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <unordered_set>
#include <utility>
#include <vector>

#include "filesystem/tree.h"
#include "ground/utf8.h"
#include "home_writability/scan.h"
#include "platform/folder_trail.h"
#include "platform/page_memory.h"

namespace filesystem::detail {

tolvane::Hook<void(std::size_t)> large_walk_started{[](std::size_t) {}};

namespace {

using platform::FolderTrail;
using platform::ListedKind;

// The slots of large walks. A walk takes one once it has passed LARGE_WALK_ENTRIES entries and
// holds it to its end.
class LargeWalkSlots {
public:
    std::size_t take() {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [&] { return running_ < LARGE_WALKS_AT_ONCE; });
        return ++running_;
    }
    void give_back() {
        {
            std::lock_guard lock(mutex_);
            --running_;
        }
        freed_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t running_ = 0;
};

LargeWalkSlots& large_walk_slots() {
    static LargeWalkSlots* slots = new LargeWalkSlots;  // never destroyed: pool threads may walk at exit
    return *slots;
}

class LargeWalkSlot {
public:
    ~LargeWalkSlot() {
        if (held_) large_walk_slots().give_back();
    }
    void take_once() {
        if (held_) return;
        held_ = true;
        large_walk_started(large_walk_slots().take());
    }

private:
    bool held_ = false;
};

std::string tree_join(const std::string& folder, std::string_view name) {
    std::string out;
    out.reserve(folder.size() + 1 + name.size());
    out = folder;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

// A file's marks from its status: `excluded` and `size` from MAX_FILE_SIZE on, `modified` always.
void file_marks(const struct stat& st, bool& excluded, std::optional<std::uint64_t>& size,
                std::optional<std::uint64_t>& modified) {
    const auto bytes = static_cast<std::uint64_t>(st.st_size);
    if (bytes >= MAX_FILE_SIZE) {
        excluded = true;
        size = bytes;
    }
    modified = modified_millis(st);
}

// ----- ghost subtrees -----

// One node of a subtree only the user's folder holds: only folders that lead to large files, and
// the large files themselves. Nodes are stored in walk order, so the nodes after a folder's own,
// up to its end, are its descendants.
struct GhostNode {
    std::string name;
    std::string path;  // the path it would have inside the worktree, as text
    bool lossy_path = false;  // that text shows bytes that are not UTF-8 as U+FFFD
    bool is_dir = false;
    std::optional<std::uint64_t> size;
    std::optional<std::uint64_t> modified;
    std::uint32_t parent = 0;
    std::vector<std::uint32_t> children;  // filled, sorted, once the forest is complete
};

struct GhostForest {
    std::vector<GhostNode> nodes;
    std::size_t listed = 0;  // entries the user-only folders' listings held

    // Lists the user-only folder open as `user_folder` (shown at `ghost_path`) as the node `name`:
    // kept only when some large file lies below it. Answers the node's index, or none.
    std::optional<std::uint32_t> read_ghost_only(platform::Fd user_folder, std::string name, std::string ghost_path);
    // Each node's children: folders, then files, each stably by the sort key.
    void finish();
};

struct GhostLevel {
    std::vector<platform::ListedEntry> entries;
    std::size_t next = 0;
    std::uint32_t node = 0;
    std::size_t path_length = 0;
};

std::optional<std::uint32_t> GhostForest::read_ghost_only(platform::Fd user_folder, std::string name,
                                                          std::string ghost_path) {
    const auto top_node = static_cast<std::uint32_t>(nodes.size());
    nodes.push_back(GhostNode{std::move(name), utf8::lossy(ghost_path), !utf8::valid(ghost_path), true, {}, {},
                              top_node, {}});
    FolderTrail trail(std::move(user_folder));
    std::string path = std::move(ghost_path);
    std::vector<GhostLevel> levels;
    const auto listed_level = [&](std::uint32_t node, std::size_t path_length) {
        GhostLevel level;
        level.node = node;
        level.path_length = path_length;
        if (!trail.lost()) {
            if (auto entries = platform::list_entries(trail.current())) level.entries = std::move(*entries);
            listed += level.entries.size();
        }
        return level;
    };
    levels.push_back(listed_level(top_node, path.size()));
    while (!levels.empty()) {
        GhostLevel& level = levels.back();
        if (level.next == level.entries.size()) {
            // A folder that leads to no large file is not shown: its node is the last one.
            if (nodes.size() == level.node + 1u) nodes.pop_back();
            path.resize(level.path_length);
            levels.pop_back();
            if (!levels.empty()) trail.leave();
            continue;
        }
        const platform::ListedEntry& entry = level.entries[level.next++];
        std::string entry_name = utf8::lossy(entry.name);
        if (!tree_visible(entry_name) || trail.lost()) continue;
        const ListedKind kind = platform::resolved_kind(trail.current(), entry);
        if (kind == ListedKind::unknown || kind == ListedKind::link) continue;
        const std::uint32_t parent = level.node;
        const std::size_t path_length = path.size();
        if (kind == ListedKind::folder) {
            if (!trail.enter(entry.name)) continue;  // a folder that cannot be opened shows nothing
            path = tree_join(path, entry.name);
            const auto node = static_cast<std::uint32_t>(nodes.size());
            nodes.push_back(
                GhostNode{std::move(entry_name), utf8::lossy(path), !utf8::valid(path), true, {}, {}, parent, {}});
            levels.push_back(listed_level(node, path_length));
            continue;
        }
        struct stat st {};
        if (::fstatat(trail.current().get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (static_cast<std::uint64_t>(st.st_size) < MAX_FILE_SIZE) continue;
        const std::string file_path = tree_join(path, entry.name);
        GhostNode file{std::move(entry_name), utf8::lossy(file_path), !utf8::valid(file_path), false, {}, {}, parent, {}};
        bool excluded = false;
        file_marks(st, excluded, file.size, file.modified);
        nodes.push_back(std::move(file));
    }
    if (nodes.size() == top_node) return std::nullopt;
    return top_node;
}

void GhostForest::finish() {
    for (std::uint32_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].parent != i) nodes[nodes[i].parent].children.push_back(i);
    }
    for (GhostNode& node : nodes) {
        std::vector<std::string> keys;
        keys.reserve(node.children.size());
        for (const std::uint32_t child : node.children) keys.push_back(name_sort_key(nodes[child].name));
        std::vector<std::size_t> order(node.children.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            const bool a_dir = nodes[node.children[a]].is_dir;
            const bool b_dir = nodes[node.children[b]].is_dir;
            if (a_dir != b_dir) return a_dir;
            return keys[a] < keys[b];
        });
        std::vector<std::uint32_t> sorted;
        sorted.reserve(order.size());
        for (const std::size_t k : order) sorted.push_back(node.children[k]);
        node.children = std::move(sorted);
    }
}

// ----- the walk -----

enum class ItemKind { folder, file, ghost_folder, ghost_file };

// One entry of a listed folder, waiting for its turn.
struct TreeItem {
    std::string name;  // as text (U+FFFD for ill-formed bytes)
    std::string raw;   // the entry's own name
    ItemKind kind = ItemKind::file;
    bool read_only = false;
    bool excluded = false;
    std::optional<std::uint64_t> size;
    std::optional<std::uint64_t> modified;
    std::uint32_t ghost_node = 0;  // a ghost folder's node in the level's forest
};

struct TreeLevel {
    std::vector<TreeItem> items;
    GhostForest ghosts;
    std::size_t next = 0;
    bool entered = false;  // the trail stands in this folder (false: only ghost entries)
    int list_error = 0;  // why the folder's own entries could not be listed (0: they were)
    bool user_entered = false;  // the user's trail stands in this folder's user-side folder
    std::size_t path_length = 0;
    std::size_t key_length = 0;
};

bool is_folder_item(const TreeItem& item) { return item.kind == ItemKind::folder || item.kind == ItemKind::ghost_folder; }

// Folders, then files; each group stably by the sort key, worktree entries before ghost ones.
void sort_items(std::vector<TreeItem>& items) {
    std::vector<std::string> keys;
    keys.reserve(items.size());
    for (const TreeItem& item : items) keys.push_back(name_sort_key(item.name));
    std::vector<std::size_t> order(items.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const bool a_dir = is_folder_item(items[a]);
        const bool b_dir = is_folder_item(items[b]);
        if (a_dir != b_dir) return a_dir;
        return keys[a] < keys[b];
    });
    std::vector<TreeItem> sorted;
    sorted.reserve(items.size());
    for (const std::size_t i : order) sorted.push_back(std::move(items[i]));
    items = std::move(sorted);
}

class TreeWalk {
public:
    TreeWalk(const TreeWalkSetup& setup, TreeSink& sink) : setup_(setup), sink_(sink) {}

    platform::SysResult<std::size_t> run(platform::Fd top, const std::string& path) {
        path_ = path;
        key_ = setup_.prefix;
        FolderTrail trail(std::move(top));
        bool user_entered = false;
        if (setup_.ghost_home) {
            if (auto user = open_user_side(*setup_.ghost_home, setup_.ghost_names)) {
                user_trail_.emplace(std::move(*user));
                user_entered = true;
            }
        }
        levels_.push_back(list_level(trail, true, user_entered));
        // The listed folder itself could be opened but not listed (no descriptor left for the
        // listing, say): an answer without its entries would show it empty.
        if (const int code = levels_.back().list_error; code != 0) return tolvane::Err<platform::SysError>{{code}};
        while (!levels_.empty()) {
            TreeLevel& level = levels_.back();
            if (level.next == level.items.size()) {
                leave(trail);
                continue;
            }
            hand_over(trail, level.items[level.next++]);
        }
        return handed_;
    }

    // Entries every listing of the walk held, the user's side's included.
    std::size_t listed() const { return listed_; }

private:
    const home_writability::scan::ReadOnlyMap* map() const {
        return setup_.map && !setup_.map->roots.empty() ? setup_.map : nullptr;
    }

    // The user's folder beside the listed one: the home entered by path (the window's own folder,
    // links on its path followed as the user set them up), then each name below it without
    // following a link. None when any of them is a link or cannot be opened.
    static std::optional<platform::Fd> open_user_side(const std::string& home, const std::vector<std::string>& names) {
        auto folder = platform::open_folder(home);
        if (!folder) return std::nullopt;
        platform::Fd current = std::move(*folder);
        for (const std::string& name : names) {
            auto next = platform::open_folder_at(current, name);
            if (!next) return std::nullopt;
            current = std::move(*next);
        }
        return current;
    }

    // Whether the user's trail stands in a folder that can be listed.
    bool user_side_open(bool user_entered) const { return user_entered && user_trail_ && !user_trail_->lost(); }

    void counted() {
        if (++handed_ == LARGE_WALK_ENTRIES) slot_.take_once();
    }

    void leave(FolderTrail& trail) {
        TreeLevel& level = levels_.back();
        const bool entered = level.entered;
        const bool user_entered = level.user_entered;
        path_.resize(level.path_length);
        key_.resize(level.key_length);
        levels_.pop_back();
        if (levels_.empty()) return;
        sink_.end_folder();
        if (entered) trail.leave();
        if (user_entered) user_trail_->leave();
    }

    // The listing of the folder the path text names: its own entries when the trail stands in it,
    // then the ghost entries when the user's trail stands in its user-side folder, sorted.
    TreeLevel list_level(const FolderTrail& trail, bool entered, bool user_entered) {
        TreeLevel level;
        level.entered = entered;
        level.user_entered = user_entered;
        std::unordered_set<std::string> seen;
        level.list_error = ESTALE;
        if (entered && !trail.lost()) {
            if (auto entries = platform::list_entries(trail.current())) {
                listed_ += entries->size();
                level.list_error = 0;
                level.items.reserve(entries->size());
                for (platform::ListedEntry& entry : *entries) add_own_entry(trail, std::move(entry), level, seen);
            } else {
                level.list_error = entries.error().code;
            }
        }
        if (user_side_open(user_entered)) add_ghost_entries(user_trail_->current(), seen, level);
        listed_ += level.ghosts.listed;
        level.ghosts.finish();
        sort_items(level.items);
        return level;
    }

    void add_own_entry(const FolderTrail& trail, platform::ListedEntry entry, TreeLevel& level,
                       std::unordered_set<std::string>& seen) {
        std::string name = utf8::lossy(entry.name);
        if (!tree_visible(name)) return;
        const ListedKind kind = platform::resolved_kind(trail.current(), entry);
        if (kind == ListedKind::unknown || kind == ListedKind::link) return;
        // By its own bytes: two names that show alike are two entries.
        if (setup_.ghost_home) seen.insert(entry.name);
        TreeItem item;
        if (const auto* roots = map()) {
            const std::string key = key_.empty() ? name : key_ + "/" + name;
            item.read_only = roots->blocking_root(key).has_value();
        }
        if (kind == ListedKind::folder) {
            item.kind = ItemKind::folder;
        } else {
            // Listed even when its status cannot be read, then without `size` and `modified`.
            struct stat st {};
            if (::fstatat(trail.current().get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                file_marks(st, item.excluded, item.size, item.modified);
        }
        item.name = std::move(name);
        item.raw = std::move(entry.name);
        level.items.push_back(std::move(item));
    }

    // The user-side entries the listed folder lacks: folders leading to large files, and large
    // files, from the user's folder open as `folder`. Each user-only folder is entered beneath it
    // without following a link.
    void add_ghost_entries(const platform::Fd& folder, const std::unordered_set<std::string>& seen, TreeLevel& level) {
        auto entries = platform::list_entries(folder);
        if (!entries) return;
        listed_ += entries->size();
        for (platform::ListedEntry& entry : *entries) {
            std::string name = utf8::lossy(entry.name);
            if (seen.contains(entry.name) || !tree_visible(name)) continue;
            const ListedKind kind = platform::resolved_kind(folder, entry);
            if (kind == ListedKind::unknown || kind == ListedKind::link) continue;
            const std::string ghost_path = tree_join(path_, entry.name);
            TreeItem item;
            item.excluded = true;
            if (kind == ListedKind::folder) {
                auto below = platform::open_folder_at(folder, entry.name);
                if (!below) continue;  // a folder that cannot be opened (or became a link) shows nothing
                const auto node = level.ghosts.read_ghost_only(std::move(*below), name, ghost_path);
                if (!node) continue;
                item.kind = ItemKind::ghost_folder;
                item.ghost_node = *node;
            } else {
                struct stat st {};
                if (::fstatat(folder.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                    static_cast<std::uint64_t>(st.st_size) < MAX_FILE_SIZE)
                    continue;
                item.kind = ItemKind::ghost_file;
                file_marks(st, item.excluded, item.size, item.modified);
            }
            item.name = std::move(name);
            item.raw = std::move(entry.name);
            level.items.push_back(std::move(item));
        }
    }

    void hand_over(FolderTrail& trail, const TreeItem& item) {
        counted();
        const std::size_t path_length = path_.size();
        if (!path_.empty() && path_.back() != '/') path_ += '/';
        path_ += item.raw;
        const bool lossy = !utf8::valid(path_);
        const std::string shown = lossy ? utf8::lossy(path_) : path_;
        TreeRecord record{item.name, shown,         is_folder_item(item), item.excluded,
                          item.size, item.modified, item.read_only,       lossy};
        switch (item.kind) {
            case ItemKind::file:
            case ItemKind::ghost_file:
                sink_.leaf(record);
                break;
            case ItemKind::ghost_folder:
                hand_over_ghost(levels_.back().ghosts, item.ghost_node);
                break;
            case ItemKind::folder:
                if (enter_folder(trail, item, record, path_length)) return;  // the path text stays extended
                break;
        }
        path_.resize(path_length);
    }

    // A folder within the depth limit is entered and listed (or, when it cannot be opened or
    // listed, shows its ghost entries alone); otherwise, and when it shows nothing that way, it is
    // a leaf with `children` null: what it holds is unknown, which an empty list would hide,
    // whatever kept it from being read (no access, no descriptor left, gone meanwhile).
    bool enter_folder(FolderTrail& trail, const TreeItem& item, const TreeRecord& record, std::size_t path_length) {
        const std::size_t depth = levels_.size() - 1;
        if (depth >= setup_.max_depth) {
            sink_.leaf(record);
            return false;
        }
        const bool entered = static_cast<bool>(trail.enter(item.raw));
        if (!entered && !setup_.ghost_home) {
            sink_.leaf(record);
            return false;
        }
        // The user's side goes down by the same name, never through a link.
        const bool user_entered =
            user_side_open(levels_.back().user_entered) && static_cast<bool>(user_trail_->enter(item.raw));
        const std::size_t key_length = key_.size();
        if (!key_.empty()) key_ += '/';
        key_ += item.name;
        TreeLevel level = list_level(trail, entered, user_entered);
        if (level.list_error != 0 && level.items.empty()) {
            key_.resize(key_length);
            if (entered) trail.leave();
            if (user_entered) user_trail_->leave();
            sink_.leaf(record);
            return false;
        }
        sink_.begin_folder(record);
        level.path_length = path_length;
        level.key_length = key_length;
        levels_.push_back(std::move(level));
        return true;
    }

    // A ghost subtree, whole (it has no depth limit), from its forest.
    void hand_over_ghost(const GhostForest& forest, std::uint32_t top) {
        const auto record_of = [&](const GhostNode& node) {
            return TreeRecord{node.name, node.path, node.is_dir, true, node.size, node.modified, false, node.lossy_path};
        };
        sink_.begin_folder(record_of(forest.nodes[top]));
        std::vector<std::pair<std::uint32_t, std::size_t>> stack{{top, 0}};
        while (!stack.empty()) {
            auto& [node, next] = stack.back();
            const GhostNode& folder = forest.nodes[node];
            if (next == folder.children.size()) {
                sink_.end_folder();
                stack.pop_back();
                continue;
            }
            const GhostNode& child = forest.nodes[folder.children[next++]];
            counted();
            if (child.is_dir) {
                sink_.begin_folder(record_of(child));
                stack.emplace_back(folder.children[next - 1], 0);
            } else {
                sink_.leaf(record_of(child));
            }
        }
    }

    const TreeWalkSetup& setup_;
    TreeSink& sink_;
    std::vector<TreeLevel> levels_;
    // The user's folders beside the worktree's on the walk's way down (a level's `user_entered`).
    std::optional<FolderTrail> user_trail_;
    std::string path_;  // the path of the folder being listed, then of the entry handed over
    std::string key_;  // the key of the folder being listed
    std::size_t handed_ = 0;
    LargeWalkSlot slot_;
    std::size_t listed_ = 0;
};

}  // namespace

platform::SysResult<std::size_t> walk_tree(platform::Fd top, const std::string& path, const TreeWalkSetup& setup,
                                           TreeSink& sink) {
    std::size_t listed = 0;
    auto handed = [&] {
        TreeWalk walk(setup, sink);
        auto walked = walk.run(std::move(top), path);
        listed = walk.listed();
        return walked;
    }();
    // The walk's listings are gone by now (the answer it wrote is the caller's).
    if (listed >= GIVE_BACK_AFTER_LISTED) platform::give_free_memory_back();
    return handed;
}

}  // namespace filesystem::detail
