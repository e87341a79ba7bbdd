// The file tree: the name filter, the sort key, the walk, the ghost entries and `can_open`.
#include "filesystem/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <numeric>
#include <unordered_set>
#include <utility>

#include "home_writability/scan.h"
#include "lib/utf8.h"
#include "trace/trace.h"

namespace filesystem {

namespace {

constexpr std::array<std::string_view, 3> TREE_SHOWN_DOT_NAMES{".claude", ".codex", ".vibe"};
constexpr std::array<std::string_view, 6> TREE_HIDDEN_NAMES{"node_modules", "__pycache__", "target",
                                                            "dist",         "build",       "venv"};

struct TreeDirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using TreeListing = std::unique_ptr<DIR, TreeDirCloser>;

// A folder opened for listing by path, links followed (the root and the user-side folders).
TreeListing open_tree_listing(const std::string& path) { return TreeListing(::opendir(path.c_str())); }

// A sub-folder opened for listing beneath its parent's descriptor, never through a link.
TreeListing open_tree_sub_listing(DIR* parent, const char* name) {
    const int fd = ::openat(::dirfd(parent), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR* dir = ::fdopendir(fd);
    if (!dir) ::close(fd);
    return TreeListing(dir);
}

std::string tree_join(const std::string& folder, const char* name) {
    std::string out = folder;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

enum class TreeKind { folder, link, other, unknown };

// The entry's kind without following a link: the listing's own type when it gives one.
TreeKind tree_kind_of(DIR* dir, const dirent* entry) {
    switch (entry->d_type) {
        case DT_DIR: return TreeKind::folder;
        case DT_LNK: return TreeKind::link;
        case DT_UNKNOWN: break;
        default: return TreeKind::other;
    }
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return TreeKind::unknown;
    if (S_ISDIR(st.st_mode)) return TreeKind::folder;
    if (S_ISLNK(st.st_mode)) return TreeKind::link;
    return TreeKind::other;
}

bool tree_dot_entry(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

std::optional<struct stat> tree_entry_status(DIR* dir, const char* name) {
    struct stat st {};
    if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return st;
}

struct TreeWalkContext {
    std::string prefix;
    const home_writability::scan::ReadOnlyMap& map;
};

DirEntry tree_folder_record(std::string name, std::string path) {
    DirEntry e;
    e.name = std::move(name);
    e.path = std::move(path);
    e.is_dir = true;
    return e;
}

DirEntry tree_file_record(std::string name, std::string path, const std::optional<struct stat>& st) {
    DirEntry e;
    e.name = std::move(name);
    e.path = std::move(path);
    if (st) {
        const auto size = static_cast<std::uint64_t>(st->st_size);
        if (size >= MAX_FILE_SIZE) {
            e.excluded = true;
            e.size = size;
        }
        e.modified = modified_millis(*st);
    }
    return e;
}

std::vector<DirEntry> tree_folders_then_files(std::vector<DirEntry> folders, std::vector<DirEntry> files) {
    sort_entries(folders);
    sort_entries(files);
    folders.reserve(folders.size() + files.size());
    std::move(files.begin(), files.end(), std::back_inserter(folders));
    return folders;
}

void add_ghost_entry(DIR* dir, const dirent* entry, std::string name, const std::string& user_folder,
                     const std::string& ghost_path, std::vector<DirEntry>& folders, std::vector<DirEntry>& files);

// A subtree only the user's folder holds: only the branches that lead to large files.
std::vector<DirEntry> read_ghost_only(const std::string& user_folder, const std::string& ghost_folder) {
    std::vector<DirEntry> folders;
    std::vector<DirEntry> files;
    TreeListing dir = open_tree_listing(user_folder);
    if (!dir) return {};
    while (const dirent* entry = ::readdir(dir.get())) {
        if (tree_dot_entry(entry->d_name)) continue;
        std::string name = utf8::lossy(entry->d_name);
        if (!tree_visible(name)) continue;
        add_ghost_entry(dir.get(), entry, std::move(name), user_folder, tree_join(ghost_folder, entry->d_name),
                        folders, files);
    }
    return tree_folders_then_files(std::move(folders), std::move(files));
}

// One entry of the user's `user_folder`, shown at `ghost_path` when it is a folder that leads to
// large files (marked `excluded`) or a large file itself; anything else adds nothing.
void add_ghost_entry(DIR* dir, const dirent* entry, std::string name, const std::string& user_folder,
                     const std::string& ghost_path, std::vector<DirEntry>& folders, std::vector<DirEntry>& files) {
    const TreeKind kind = tree_kind_of(dir, entry);
    if (kind == TreeKind::unknown || kind == TreeKind::link) return;
    if (kind == TreeKind::folder) {
        auto below = read_ghost_only(tree_join(user_folder, entry->d_name), ghost_path);
        if (below.empty()) return;
        DirEntry e = tree_folder_record(std::move(name), utf8::lossy(ghost_path));
        e.excluded = true;
        e.children = std::move(below);
        folders.push_back(std::move(e));
        return;
    }
    const auto st = tree_entry_status(dir, entry->d_name);
    if (!st || static_cast<std::uint64_t>(st->st_size) < MAX_FILE_SIZE) return;
    files.push_back(tree_file_record(std::move(name), utf8::lossy(ghost_path), st));
}

// Appends the user-side entries of `ghost_folder` that the listed folder lacks (`seen`).
void add_ghost_entries(const std::string& listed_folder, const std::string& ghost_folder,
                       const std::unordered_set<std::string>& seen, std::vector<DirEntry>& folders,
                       std::vector<DirEntry>& files) {
    TreeListing dir = open_tree_listing(ghost_folder);
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (tree_dot_entry(entry->d_name)) continue;
        std::string name = utf8::lossy(entry->d_name);
        if (seen.contains(name) || !tree_visible(name)) continue;
        add_ghost_entry(dir.get(), entry, std::move(name), ghost_folder, tree_join(listed_folder, entry->d_name),
                        folders, files);
    }
}

std::optional<std::vector<DirEntry>> read_dir_recursive(TreeListing dir, const std::string& folder,
                                                        const std::optional<std::string>& ghost, std::uint32_t depth,
                                                        std::uint32_t max_depth, const TreeWalkContext& context) {
    if (!dir && !ghost) return std::nullopt;
    std::vector<DirEntry> folders;
    std::vector<DirEntry> files;
    std::unordered_set<std::string> seen;
    while (dir) {
        const dirent* entry = ::readdir(dir.get());
        if (!entry) break;
        if (tree_dot_entry(entry->d_name)) continue;
        std::string name = utf8::lossy(entry->d_name);
        if (!tree_visible(name)) continue;
        const TreeKind kind = tree_kind_of(dir.get(), entry);
        if (kind == TreeKind::unknown || kind == TreeKind::link) continue;
        seen.insert(name);
        std::string key = context.prefix.empty() ? name : context.prefix + "/" + name;
        const bool read_only = context.map.blocking_root(key).has_value();
        const std::string path = tree_join(folder, entry->d_name);
        if (kind == TreeKind::folder) {
            DirEntry e = tree_folder_record(name, utf8::lossy(path));
            e.read_only = read_only;
            if (depth < max_depth) {
                std::optional<std::string> child_ghost;
                if (ghost) child_ghost = tree_join(*ghost, entry->d_name);
                const TreeWalkContext child{std::move(key), context.map};
                e.children = read_dir_recursive(open_tree_sub_listing(dir.get(), entry->d_name), path, child_ghost,
                                                depth + 1, max_depth, child);
            }
            folders.push_back(std::move(e));
        } else {
            DirEntry e = tree_file_record(std::move(name), utf8::lossy(path), tree_entry_status(dir.get(), entry->d_name));
            e.read_only = read_only;
            files.push_back(std::move(e));
        }
    }
    if (ghost) add_ghost_entries(folder, *ghost, seen, folders, files);
    return tree_folders_then_files(std::move(folders), std::move(files));
}

std::string tree_directory_error(int code) { return std::string("Cannot open the directory: ") + std::strerror(code); }

}  // namespace

bool tree_visible(std::string_view name) {
    if (name.empty()) return true;
    if (name.front() == '.') {
        for (auto shown : TREE_SHOWN_DOT_NAMES) {
            if (name == shown) return true;
        }
        return false;
    }
    for (auto hidden : TREE_HIDDEN_NAMES) {
        if (name == hidden) return false;
    }
    return true;
}

std::string name_sort_key(std::string_view name) {
    // ASCII text lowers to ASCII by the full mapping too: only letters A-Z change.
    std::string key(name);
    for (char& c : key) {
        if (static_cast<unsigned char>(c) >= 0x80) return utf8::lower_case(name);
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

void sort_entries(std::vector<DirEntry>& entries) {
    if (entries.size() < 2) return;
    std::vector<std::string> keys;
    keys.reserve(entries.size());
    for (const auto& e : entries) keys.push_back(name_sort_key(e.name));
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<DirEntry> sorted;
    sorted.reserve(entries.size());
    for (std::size_t i : order) sorted.push_back(std::move(entries[i]));
    entries = std::move(sorted);
}

nlohmann::ordered_json json_of(const DirEntry& entry) {
    nlohmann::ordered_json out;
    out["name"] = entry.name;
    out["path"] = entry.path;
    out["is_dir"] = entry.is_dir;
    out["children"] = entry.children ? json_of(*entry.children) : nlohmann::ordered_json(nullptr);
    out["excluded"] = entry.excluded;
    out["size"] = entry.size ? nlohmann::ordered_json(*entry.size) : nlohmann::ordered_json(nullptr);
    if (entry.modified) out["modified"] = *entry.modified;
    out["read_only"] = entry.read_only;
    return out;
}

nlohmann::ordered_json json_of(const std::vector<DirEntry>& entries) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& e : entries) out.push_back(json_of(e));
    return out;
}

std::size_t entry_count(const std::vector<DirEntry>& entries) {
    std::size_t n = 0;
    for (const auto& e : entries) n += 1 + (e.children ? entry_count(*e.children) : 0);
    return n;
}

std::optional<std::uint64_t> modified_millis(const struct stat& status) {
    if (status.st_mtim.tv_sec < 0) return std::nullopt;
    const auto seconds = static_cast<std::uint64_t>(status.st_mtim.tv_sec);
    if (seconds > std::numeric_limits<std::uint64_t>::max() / 1000) return std::nullopt;
    return seconds * 1000 + static_cast<std::uint64_t>(status.st_mtim.tv_nsec) / 1'000'000;
}

tolvane::Result<std::vector<DirEntry>> read_tree(const std::filesystem::path& path, std::uint32_t max_depth,
                                                 const std::optional<HomeContext>& context, trace::Trace& trace) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int code = errno;
        if (code == ENOENT) return tolvane::fail(std::string("Path is not a directory"));
        return tolvane::fail(tree_directory_error(code));
    }
    if (!S_ISDIR(st.st_mode)) return tolvane::fail(std::string("Path is not a directory"));
    TreeListing dir = open_tree_listing(path.string());
    if (!dir) return tolvane::fail(tree_directory_error(errno));

    home_writability::scan::ReadOnlyMap map;
    std::string prefix;
    std::optional<std::string> ghost;
    if (context) {
        trace::Trace span = trace.child("read_only_map");
        map = home_writability::scan::read_only_map(context->home);
        span.finish();
        prefix = context->key;
        if (context->ghost) ghost = context->ghost->string();
    }
    trace::Trace walk_span = trace.child("walk");
    auto listed_entries = read_dir_recursive(std::move(dir), path.string(), ghost, 0, max_depth, TreeWalkContext{prefix, map});
    walk_span.finish();
    if (!listed_entries) return std::vector<DirEntry>{};
    return std::move(*listed_entries);
}

bool listed(ListingCache& cache, const std::filesystem::path& folder, bool strict) {
    const std::string key = folder.string();
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    bool answer = false;
    struct stat st {};
    if (!strict || (::lstat(key.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
        answer = static_cast<bool>(open_tree_listing(key));
    }
    cache.emplace(key, answer);
    return answer;
}

bool can_open(const std::filesystem::path& root, const std::filesystem::path& rel, ListingCache& cache) {
    if (rel.empty()) return false;
    std::vector<std::string> parts;
    bool first = true;
    for (const auto& component : rel) {
        const std::string text = component.string();
        const bool leading = first;
        first = false;
        if (text.empty()) continue;                // a trailing "/"
        if (text == "." && !leading) continue;     // an inner "." names nothing
        if (text == "/" || text == "." || text == ".." || !tree_visible(text)) return false;
        parts.push_back(text);
    }
    if (parts.empty()) return false;
    if (!listed(cache, root, false)) return false;
    std::filesystem::path folder = root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        folder /= parts[i];
        if (!listed(cache, folder, true)) return false;
    }
    struct stat st {};
    const std::filesystem::path target = root / rel;
    return ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace filesystem
