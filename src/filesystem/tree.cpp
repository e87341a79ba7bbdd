// The file tree: the name filter, the sort key, the walk, the ghost entries and `can_open`.
#include "filesystem/tree.h"

#include "filesystem/file_paths.h"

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

#include "filesystem/answer_text.h"
#include "filesystem/file_paths.h"
#include "filesystem/tree_walk.h"
#include "ground/utf8.h"
#include "home_writability/scan.h"
#include "platform/dirfd.h"
#include "platform/folder_trail.h"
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

// A folder opened for listing by path, links followed (`listed`).
TreeListing open_tree_listing(const std::string& path) { return TreeListing(::opendir(path.c_str())); }

// Builds the entries: a stack of the listings being filled, the innermost last. A folder's
// listing is the last entry of the one around it, which is not touched until that folder ends.
class EntriesSink final : public detail::TreeSink {
public:
    explicit EntriesSink(std::vector<DirEntry>& top) : open_{&top} {}
    void leaf(const detail::TreeRecord& r) override { open_.back()->push_back(record(r)); }
    void begin_folder(const detail::TreeRecord& r) override {
        DirEntry& e = open_.back()->emplace_back(record(r));
        e.children.emplace();
        open_.push_back(&*e.children);
    }
    void end_folder() override { open_.pop_back(); }

private:
    static DirEntry record(const detail::TreeRecord& r) {
        DirEntry e;
        e.name = r.name;
        e.path = r.path;
        e.is_dir = r.is_dir;
        e.excluded = r.excluded;
        e.size = r.size;
        e.modified = r.modified;
        e.read_only = r.read_only;
        e.lossy_path = r.lossy_path;
        return e;
    }
    std::vector<std::vector<DirEntry>*> open_;
};

// Writes the answer's JSON text as the walk goes: the same text `json_of(...).dump()` gives, in
// the pieces of an `AnswerText`.
class JsonSink final : public detail::TreeSink {
public:
    JsonSink() {
        out_.put('[');
        first_.push_back(true);
    }
    void leaf(const detail::TreeRecord& r) override {
        open_record(r);
        out_.put("null");
        close_record(r.excluded, r.size, r.modified, r.read_only, r.lossy_path);
    }
    void begin_folder(const detail::TreeRecord& r) override {
        open_record(r);
        out_.put('[');
        first_.push_back(true);
        closing_.push_back(Closing{r.excluded, r.read_only, r.lossy_path});
    }
    void end_folder() override {
        out_.put(']');
        first_.pop_back();
        const Closing c = closing_.back();
        closing_.pop_back();
        close_record(c.excluded, std::nullopt, std::nullopt, c.read_only, c.lossy_path);
    }
    std::string take() {
        out_.put(']');
        return out_.take();
    }

private:
    struct Closing {
        bool excluded;
        bool read_only;
        bool lossy_path;
    };
    void open_record(const detail::TreeRecord& r) {
        out_.next_record();
        if (!first_.back()) out_.put(',');
        first_.back() = false;
        out_.put("{\"name\":");
        out_.put_string(r.name);
        out_.put(",\"path\":");
        out_.put_string(r.path);
        out_.put(r.is_dir ? ",\"is_dir\":true,\"children\":" : ",\"is_dir\":false,\"children\":");
    }
    void close_record(bool excluded, std::optional<std::uint64_t> size, std::optional<std::uint64_t> modified,
                      bool read_only, bool lossy_path) {
        out_.put(excluded ? ",\"excluded\":true,\"size\":" : ",\"excluded\":false,\"size\":");
        if (size) {
            out_.put_number(*size);
        } else {
            out_.put("null");
        }
        if (modified) {
            out_.put(",\"modified\":");
            out_.put_number(*modified);
        }
        out_.put(read_only ? ",\"read_only\":true" : ",\"read_only\":false");
        out_.put(lossy_path ? ",\"lossy_path\":true}" : "}");
    }
    detail::AnswerText out_;
    std::vector<bool> first_;
    std::vector<Closing> closing_;
};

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
    if (entry.lossy_path) out["lossy_path"] = true;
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

namespace {

// The last names of `path`, as many as `key` holds ("/"-separated): the listed folder's own names
// below its worktree, its own bytes (the key shows ill-formed ones as U+FFFD).
std::vector<std::string> names_below(const std::filesystem::path& path, std::string_view key) {
    std::vector<std::string> names;
    for (const auto& part : path) {
        const std::string& text = part.native();
        if (text.empty() || text == "." || text == "/") continue;
        names.push_back(text);
    }
    const std::size_t wanted = key.empty() ? 0 : static_cast<std::size_t>(std::count(key.begin(), key.end(), '/')) + 1;
    names.erase(names.begin(), names.end() - static_cast<std::ptrdiff_t>(std::min(wanted, names.size())));
    return names;
}

// The listed folder `path` of a home or a session worktree, whose names below it `key` gives: the
// home (or worktree) opened by its path, links on the way to it followed as the user set them up,
// then each name below entered without following a link. So a folder the tree showed, swapped for
// a link before it is listed, fails as a path below a file does ("Not a directory") instead of
// showing what the link leads to.
platform::SysResult<platform::Fd> open_below_home(const std::filesystem::path& path, std::string_view key) {
    const std::vector<std::string> names = names_below(path, key);
    std::vector<std::filesystem::path> parts;
    for (const auto& part : path) {
        if (!part.empty()) parts.push_back(part);
    }
    std::filesystem::path home;
    for (std::size_t i = 0; i + names.size() < parts.size(); ++i) home /= parts[i];
    auto current = platform::open_folder(home);
    if (!current) return current;
    for (const std::string& name : names) {
        auto next = platform::open_folder_at(*current, name);
        if (!next) return next;
        current = std::move(next);
    }
    return current;
}

// Steps 1-3 of a listing: the root's checks, then its read-only map, key prefix and ghost folder;
// then the walk into `sink` inside the span "walk". Answers the count of entries.
tolvane::Result<std::size_t> walk_checked(const std::filesystem::path& path, std::uint32_t max_depth,
                                          const std::optional<HomeContext>& context, trace::Trace& trace,
                                          detail::TreeSink& sink) {
    // A folder shown at a path that also stands for another (a name that is not UTF-8) is listed
    // for neither.
    if (auto refused = detail::shown_alike_refusal(path.native())) return tolvane::fail(std::move(*refused));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int code = errno;
        if (code == ENOENT) return tolvane::fail(std::string("Path is not a directory"));
        return tolvane::fail(tree_directory_error(code));
    }
    if (!S_ISDIR(st.st_mode)) return tolvane::fail(std::string("Path is not a directory"));
    // Opened for reading, as a listing opens it: a folder that may be searched but not read is
    // refused here.
    auto top = context ? open_below_home(path, context->key) : platform::open_folder(path);
    if (!top) return tolvane::fail(tree_directory_error(top.error().code));

    home_writability::scan::ReadOnlyMap map;
    detail::TreeWalkSetup setup;
    setup.max_depth = max_depth;
    setup.map = &map;
    if (context) {
        trace::Trace span = trace.child("read_only_map");
        map = home_writability::scan::read_only_map(context->home);
        span.finish();
        setup.prefix = context->key;
        if (context->ghost) {
            setup.ghost_home = context->home.string();
            setup.ghost_names = names_below(path, context->key);
        }
    }
    trace::Trace walk_span = trace.child("walk");
    const auto entries = detail::walk_tree(std::move(*top), path.string(), setup, sink);
    walk_span.finish();
    if (!entries) return tolvane::fail(tree_directory_error(entries.error().code));
    return *entries;
}

}  // namespace

tolvane::Result<std::vector<DirEntry>> read_tree(const std::filesystem::path& path, std::uint32_t max_depth,
                                                 const std::optional<HomeContext>& context, trace::Trace& trace) {
    std::vector<DirEntry> entries;
    EntriesSink sink(entries);
    auto walked = walk_checked(path, max_depth, context, trace, sink);
    if (!walked) return tolvane::fail(walked.error());
    return entries;
}

tolvane::Result<TreeText> write_tree_json(const std::filesystem::path& path, std::uint32_t max_depth,
                                          const std::optional<HomeContext>& context, trace::Trace& trace) {
    JsonSink sink;
    auto walked = walk_checked(path, max_depth, context, trace, sink);
    if (!walked) return tolvane::fail(walked.error());
    return TreeText{sink.take(), *walked};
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
