// Writing a tree into a folder whole: the scan and the pre-write check, the write beside each
// entry with its recheck, and the telemetry of the Save's writes.
#include "sessions/folder_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <thread>
#include <utility>

#include "checkpoint/repo.h"
#include "checkpoint/staging_journals.h"
#include "fs_telemetry/fs_telemetry.h"
#include "ground/utf8.h"
#include "home_writability/home_writability.h"
#include "home_writability/scan.h"
#include "lib/write_atomic.h"
#include "logging/logging.h"
#include "platform/dirfd.h"
#include "platform/file_system_kind.h"
#include "platform/open_for_writing.h"
#include "platform/write_beside.h"
#include "references/references.h"

namespace sessions {
namespace {

constexpr std::string_view FOLDER_WRITE_LOG_TARGET = "tolvane_desktop_lib::sessions";

// ---- texts ----------------------------------------------------------------------------------

std::string refusal_head(std::string_view name) { return "Couldn't save session '" + std::string(name) + "': "; }

std::string unsafe_path_refusal(std::string_view name, std::string_view path) {
    return refusal_head(name) + "the merge names a path Tolvane won't write into your folder: " +
           libgit::path_text(path);
}

std::string grown_file_refusal(std::string_view name, std::string_view path) {
    return refusal_head(name) + libgit::path_text(path) +
           " grew to 10 MB or more in the session and can't be saved; saving would delete it from your "
           "folder. Nothing was written.";
}

std::string refused_paths_text(const std::vector<std::string>& paths) {
    std::string listed;
    const std::size_t named = std::min(paths.size(), REFUSAL_PATHS_NAMED);
    for (std::size_t i = 0; i < named; ++i) {
        if (i > 0) listed += ", ";
        listed += libgit::path_text(paths[i]);
    }
    if (paths.size() > named) listed += ", and " + std::to_string(paths.size() - named) + " more";
    return listed;
}

// `others`: the paths found differing besides the pairs', named too so that the rename asked for
// is not met by a second refusal.
std::string two_names_refusal(std::string_view name, const std::vector<OneFileTwoNames>& pairs,
                              const std::vector<std::string>& others) {
    if (others.empty())
        return refusal_head(name) + one_file_two_names_text(pairs) +
               ". Nothing was written — rename one of them and try Save again.";
    return refusal_head(name) + one_file_two_names_text(pairs) +
           "; and saving would replace or delete files in your folder that Tolvane has no copy of: " +
           refused_paths_text(others) +
           ". Nothing was written — rename one of them, move those files aside, and try Save again.";
}

// `pairs`: changed paths of the session that the folder would take for one file.
std::string one_name_refusal(std::string_view name, const std::vector<std::pair<std::string, std::string>>& pairs,
                             const std::vector<std::string>& others) {
    std::string text = refusal_head(name) + "the session's " + libgit::path_text(pairs.front().first) + " and " +
                       libgit::path_text(pairs.front().second) +
                       " would be one file in your folder, which doesn't tell upper from lower case";
    if (pairs.size() > 1)
        text += ", and so would " + std::to_string(pairs.size() - 1) +
                (pairs.size() == 2 ? " other pair" : " other pairs");
    if (others.empty()) return text + ". Nothing was written — rename one of them and try Save again.";
    return text + "; and saving would replace or delete files in your folder that Tolvane has no copy of: " +
           refused_paths_text(others) +
           ". Nothing was written — rename one of them, move those files aside, and try Save again.";
}

std::string no_copy_refusal(std::string_view name, const std::vector<std::string>& paths) {
    return refusal_head(name) + "saving would replace or delete files in your folder that Tolvane has no copy of: " +
           refused_paths_text(paths) +
           ". Nothing was written — move those files aside, or wait until they stop changing, and try Save again.";
}

// One warning naming every path a pass refused.
void log_refused_paths(std::string_view name, std::string_view why, const std::vector<std::string>& paths) {
    std::string message = "Save of session " + logging::outside_value(name) + " refused before writing: " +
                          std::to_string(paths.size()) + " path(s) " + std::string(why) + ":";
    for (const std::string& path : paths) message += " " + logging::outside_value(path);
    logging::write(logging::Level::warn, FOLDER_WRITE_LOG_TARGET, message);
}

// ---- reading entries beneath a root without following links -------------------------------

// The components of `path` into `parts` (whose storage a caller reusing it keeps).
void split_components(std::string_view path, std::vector<std::string_view>& parts) {
    parts.clear();
    std::size_t at = 0;
    while (true) {
        const std::size_t slash = path.find('/', at);
        parts.push_back(path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
}

std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> parts;
    split_components(path, parts);
    return parts;
}

enum class EntryType { missing, file, link, folder, other, unreadable };

EntryType type_of(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return EntryType::file;
    if (S_ISLNK(st.st_mode)) return EntryType::link;
    if (S_ISDIR(st.st_mode)) return EntryType::folder;
    return EntryType::other;
}

// What `fstatat` finds at `name` in the folder `dir`, without following a link.
EntryType entry_type_at(int dir, const std::string& name, struct stat& st) {
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return type_of(st);
    return errno == ENOENT ? EntryType::missing : EntryType::unreadable;
}

// The entry a relative path names beneath a root, reached one folder at a time. When a parent is
// not a folder the walk stops there and `entry` describes that parent (`blocked_at` its path).
struct ReachedEntry {
    EntryType type = EntryType::unreadable;
    int dir = -1;              // the folder holding the entry; valid until the next `reach`
    std::string name;          // the entry's name in `dir`
    struct stat st {};         // its status (for file, link, folder, other), unless `listed`
    std::string blocked_at;    // empty, or the parent path that is a file, link or another kind
    // A file known from its folder's listing under this very name: no status was read (`st` is
    // empty); whoever opens it reads the status of what it opened.
    bool listed = false;
};

// Keeps the folders of the last path open, so paths in git's order (neighbours share parents)
// open each folder once. A folder many of the paths lie in is listed once, and a path its listing
// names as a regular file is reached without a status of its own: the one read of the opened file
// tells what it is (a status and an open each cost a system call, and the listing costs one for
// the folder). Any other path, and every path in a folder listed for few of them (where the
// listing would cost more than it saves), is looked at by its status.
class BeneathWalker {
public:
    explicit BeneathWalker(platform::Fd root) : root_(std::move(root)) {}
    // `paths_in_folder`: how many of the paths to be reached lie directly in each folder (its
    // path, "" for the root).
    BeneathWalker(platform::Fd root, std::map<std::string, std::size_t, std::less<>> paths_in_folder)
        : root_(std::move(root)), paths_in_folder_(std::move(paths_in_folder)) {}

    bool opened() const { return root_.get() >= 0; }

    ReachedEntry reach(std::string_view path) {
        split_components(path, parts_);
        const std::vector<std::string_view>& parts = parts_;
        std::size_t keep = 0;
        while (keep < open_.size() && keep + 1 < parts.size() && open_[keep].name == parts[keep]) ++keep;
        open_.resize(keep);
        ReachedEntry entry;
        for (std::size_t i = keep; i + 1 < parts.size(); ++i) {
            const int parent = current();
            const std::string name(parts[i]);
            struct stat st {};
            const EntryType type = entry_type_at(parent, name, st);
            if (type == EntryType::folder) {
                const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0) return unreadable(entry);
                open_.push_back(OpenFolder{name, platform::Fd(fd), {}});
                continue;
            }
            entry.dir = parent;
            entry.name = name;
            entry.st = st;
            entry.type = type;
            if (type == EntryType::missing || type == EntryType::unreadable) return entry;
            entry.blocked_at = joined(parts, i + 1);
            return entry;
        }
        entry.dir = current();
        entry.name = std::string(parts.back());
        const std::optional<std::unordered_set<std::string>>& files = listed_files(path, parts.size() - 1);
        if (files && files->count(entry.name)) {
            entry.type = EntryType::file;
            entry.listed = true;
            return entry;
        }
        entry.type = entry_type_at(entry.dir, entry.name, entry.st);
        return entry;
    }

private:
    // A folder that pays for its listing holds this many of the paths at least, and its size (in
    // bytes, which grows with its names) is at most this many bytes per path.
    static constexpr std::size_t LISTED_FROM_PATHS = 16;
    static constexpr std::uint64_t LISTED_BYTES_PER_PATH = 1024;

    struct OpenFolder {
        std::string name;
        platform::Fd fd;
        std::optional<std::optional<std::unordered_set<std::string>>> files;  // decided once
    };

    int current() const { return open_.empty() ? root_.get() : open_.back().fd.get(); }

    // The regular files the current folder (`depth` components of `path` deep) lists, when it is
    // worth listing; none otherwise.
    const std::optional<std::unordered_set<std::string>>& listed_files(std::string_view path, std::size_t depth) {
        auto& decided = depth == 0 ? root_files_ : open_.back().files;
        if (decided) return *decided;
        decided.emplace();
        const std::size_t slash = path.rfind('/');
        const std::string_view folder = depth == 0 ? std::string_view() : path.substr(0, slash);
        const auto count = paths_in_folder_.find(folder);
        if (count == paths_in_folder_.end() || count->second < LISTED_FROM_PATHS) return *decided;
        const platform::Fd& fd = depth == 0 ? root_ : open_.back().fd;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || std::uint64_t(st.st_size) > count->second * LISTED_BYTES_PER_PATH)
            return *decided;
        auto names = platform::list_regular_file_names(fd);
        if (!names) return *decided;
        decided->emplace(std::make_move_iterator(names->begin()), std::make_move_iterator(names->end()));
        return *decided;
    }

    static ReachedEntry unreadable(ReachedEntry& entry) {
        entry.type = EntryType::unreadable;
        return entry;
    }
    static std::string joined(const std::vector<std::string_view>& parts, std::size_t count) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) out += '/';
            out += parts[i];
        }
        return out;
    }

    platform::Fd root_;
    std::vector<std::string_view> parts_;  // the last path's components
    std::map<std::string, std::size_t, std::less<>> paths_in_folder_;
    std::optional<std::optional<std::unordered_set<std::string>>> root_files_;
    std::vector<OpenFolder> open_;
};

// How many of `paths` lie directly in each folder ("" for the root).
std::map<std::string, std::size_t, std::less<>> paths_per_folder(const std::vector<std::string_view>& paths) {
    std::map<std::string, std::size_t, std::less<>> out;
    for (const std::string_view path : paths) {
        const std::size_t slash = path.rfind('/');
        const std::string_view folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
        auto at = out.find(folder);
        if (at == out.end()) at = out.emplace(std::string(folder), 0).first;
        ++at->second;
    }
    return out;
}

platform::Fd open_root(const std::filesystem::path& root) {
    auto opened = platform::open_folder(root);
    return opened ? std::move(opened.value()) : platform::Fd();
}

// ---- spellings, on folders that do not tell upper from lower case -----------------------------

// A hash of `utf8::caseless_key(path)`; an ASCII path's without building its key.
std::uint64_t folded_hash(std::string_view path) {
    const auto fnv = [](std::string_view bytes, bool lower) {
        std::uint64_t hash = 14695981039346656037ull;
        for (char c : bytes) {
            if (lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        }
        return hash;
    };
    const bool ascii = std::all_of(path.begin(), path.end(), [](char c) { return (c & 0x80) == 0; });
    return ascii ? fnv(path, true) : fnv(utf8::caseless_key(path), false);
}

// The delta's paths that another of its paths folds together with ("Readme.md" and "README.md",
// "Docs/a" and "docs/a"): only these can reach one entry under two spellings. Computed from the
// delta alone, before the folder is read.
std::set<std::string> folding_together(const TreeDelta& delta) {
    // One pass that only looks for two equal keys' hashes (equal keys hash alike), so a delta
    // without a collision (nearly every Save) builds no key; hashes that meet, by chance or not,
    // lead to the keys themselves.
    std::unordered_set<std::uint64_t> hashes;
    hashes.reserve(delta.changed.size() + delta.deleted.size());
    bool collides = false;
    for (const std::string_view path : delta.paths()) collides = !hashes.insert(folded_hash(path)).second || collides;
    if (!collides) return {};
    std::map<std::string, std::vector<std::string_view>> by_key;
    for (const std::string_view path : delta.paths()) by_key[utf8::caseless_key(path)].push_back(path);
    std::set<std::string> together;
    for (const auto& [key, paths] : by_key)
        if (paths.size() > 1) together.insert(paths.begin(), paths.end());
    return together;
}

bool lists(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The names a folder lists; on a folder that folds case its lookups answer other spellings too,
// and only the listing tells which name an entry has.
tolvane::Result<std::vector<std::string>, platform::SysError> listed_in(int dir) {
    platform::Fd copy(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (copy.get() < 0) return tolvane::Err(platform::SysError{errno});
    return platform::list_names(copy);
}

// How the folder spells a path: every component as listed (`listed`), or some component found
// only under another listed name that folds together with it (`alias`, with the listed path), or
// not there (`missing`); `unknown` when a component is found but no single listed name folds
// together with it and is the entry found, or a folder cannot be read.
struct Spelled {
    enum class Kind { missing, listed, alias, unknown };
    Kind kind = Kind::missing;
    std::string path;
};

// A folder's names and their folded keys.
struct Listing {
    std::vector<std::string> names;
    std::vector<std::string> keys;
};
// Folder listings by the folder's path as listed ("" for the root), read once while they hold.
using Listings = std::map<std::string, Listing, std::less<>>;

Spelled spelled_in(int root, std::string_view path, Listings& listings) {
    const std::vector<std::string_view> parts = path_components(path);
    int dir = root;
    platform::Fd held;
    Spelled out{Spelled::Kind::listed, {}};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string name(parts[i]);
        auto cached = listings.find(out.path);
        if (cached == listings.end()) {
            auto read = listed_in(dir);
            if (!read) return Spelled{Spelled::Kind::unknown, {}};
            Listing listing{std::move(*read), {}};
            for (const std::string& listed : listing.names) listing.keys.push_back(utf8::caseless_key(listed));
            cached = listings.emplace(out.path, std::move(listing)).first;
        }
        const Listing& listing = cached->second;
        std::string found;
        if (lists(listing.names, name)) {
            found = name;
        } else {
            struct stat st {};
            if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return Spelled{errno == ENOENT ? Spelled::Kind::missing : Spelled::Kind::unknown, {}};
            const std::string key = utf8::caseless_key(name);
            std::vector<const std::string*> candidates;
            for (std::size_t at = 0; at < listing.names.size(); ++at)
                if (listing.keys[at] == key) candidates.push_back(&listing.names[at]);
            // The key folds more than a folder does ("Straße" and "STRASSE" may stand side by
            // side): of several, the one entry the folder's lookup reached is the listed name.
            if (candidates.size() > 1) {
                std::erase_if(candidates, [&](const std::string* listed) {
                    struct stat other {};
                    return ::fstatat(dir, listed->c_str(), &other, AT_SYMLINK_NOFOLLOW) != 0 ||
                           other.st_dev != st.st_dev || other.st_ino != st.st_ino;
                });
            }
            if (candidates.size() != 1) return Spelled{Spelled::Kind::unknown, {}};
            found = *candidates.front();
            out.kind = Spelled::Kind::alias;
        }
        out.path += (i ? "/" : "") + found;
        if (i + 1 == parts.size()) break;
        const int fd = ::openat(dir, found.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            // A parent that is no folder: nothing stands at the path itself (the scan judges the
            // parent), unless it was reached under another spelling.
            const bool gone = errno == ENOTDIR || errno == ELOOP || errno == ENOENT;
            return Spelled{gone && out.kind == Spelled::Kind::listed ? Spelled::Kind::missing : Spelled::Kind::unknown,
                           {}};
        }
        held = platform::Fd(fd);
        dir = fd;
    }
    return out;
}

// The name with the case of its ASCII letters swapped ("Makefile": "mAKEFILE").
std::string swapped_case(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Whether the folder holding `path` beneath `root` looks names up without regard to case, told by
// a name it lists: that name with its letters' case swapped, listed under no such name itself,
// reaches an entry. Where the folder is missing or lists no name with a letter, the nearest folder
// above it that does tells; none when no folder on the way can.
std::optional<bool> folds_case_on_the_way(int root, std::string_view path) {
    constexpr std::size_t NAMES_TRIED = 8;
    std::vector<platform::Fd> way;
    way.emplace_back(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (way.back().get() < 0) return std::nullopt;
    const std::vector<std::string_view> parts = path_components(path);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const int fd = ::openat(way.back().get(), std::string(parts[i]).c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) break;
        way.emplace_back(fd);
    }
    for (auto folder = way.rbegin(); folder != way.rend(); ++folder) {
        auto names = platform::list_names(*folder);
        if (!names) continue;
        const std::set<std::string> listed(names->begin(), names->end());
        std::size_t tried = 0;
        for (const std::string& name : *names) {
            const std::string other = swapped_case(name);
            if (other == name || listed.count(other)) continue;
            struct stat st {};
            if (::fstatat(folder->get(), other.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
            if (errno == ENOENT) return false;
            if (++tried == NAMES_TRIED) break;
        }
    }
    return std::nullopt;
}

// Pairs of the delta's changed paths (in git's order, the first two of each group) equal under
// simple case folding ("Makefile" and "makefile", "Été.txt" and "été.txt"), where the folder would
// take them for one file: it looks names up without regard to case there. Such a folder may fold
// only ASCII letters, and no lookup of names not yet made can tell, so every pair it might take
// for one is refused: a refusal writes nothing, a wrong guess the other way loses a file. Names
// that only a fuller folding makes one ("Straße" and "STRASSE") are written: a folder that folds
// simply holds both side by side, and on one that folds more the write's check stops at the second.
std::vector<std::pair<std::string, std::string>> changed_paths_of_one_name(int root, const TreeDelta& delta,
                                                                           const std::set<std::string>& together) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::map<std::string, std::vector<std::string_view>> groups;
    for (const std::string& path : delta.changed)
        if (together.count(path)) groups[utf8::simple_case_fold(path)].push_back(path);
    for (auto& [key, paths] : groups) {
        if (paths.size() < 2) continue;
        std::sort(paths.begin(), paths.end());
        if (folds_case_on_the_way(root, paths.front()) == true)
            pairs.emplace_back(std::string(paths[0]), std::string(paths[1]));
    }
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

// ---- the grown-file pass --------------------------------------------------------------------

std::vector<std::string> grown_in_session(const std::filesystem::path& worktree, const TreeDelta& delta) {
    std::vector<std::string> grown;
    BeneathWalker walker(open_root(worktree));
    if (!walker.opened()) return grown;
    for (const std::string& path : delta.deleted) {
        const ReachedEntry entry = walker.reach(path);
        if (entry.blocked_at.empty() && entry.type == EntryType::file &&
            std::uint64_t(entry.st.st_size) >= NEVER_SNAPSHOTTED_BYTES)
            grown.push_back(path);
    }
    return grown;
}

// ---- what an entry holds ----------------------------------------------------------------------

bool is_file_mode(git_filemode_t mode) { return mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE; }

// The entry a tree holds at a path, or none.
struct HeldEntry {
    git_filemode_t mode = GIT_FILEMODE_UNREADABLE;
    git_oid id{};
};

std::optional<HeldEntry> held_at(git_tree* tree, const std::string& path) {
    git_tree_entry* raw = nullptr;
    if (git_tree_entry_bypath(&raw, tree, path.c_str()) != 0) return std::nullopt;
    libgit::TreeEntry entry(raw);
    return HeldEntry{git_tree_entry_filemode(raw), *git_tree_entry_id(raw)};
}

// The spelling under which the folder holds `path` when it lists another one that `tree` holds
// too: a folder that does not tell upper from lower case takes the two for one file.
std::optional<std::string> held_under_another_name(int root, git_tree* tree, const std::string& path,
                                                   Listings& listings) {
    if (root < 0) return std::nullopt;
    Spelled spelled = spelled_in(root, path, listings);
    if (spelled.kind == Spelled::Kind::alias) {
        if (spelled.path == path || !held_at(tree, spelled.path)) return std::nullopt;
        return std::move(spelled.path);
    }
    if (spelled.kind != Spelled::Kind::unknown) return std::nullopt;
    // A name on the way reached under another spelling that is no folder (a file or a link the
    // tree holds there) stops the look: that name is the folder's one file for both.
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string way = path.substr(0, slash);
        Spelled on_way = spelled_in(root, way, listings);
        if (on_way.kind == Spelled::Kind::listed) continue;
        if (on_way.kind != Spelled::Kind::alias) return std::nullopt;
        const std::optional<HeldEntry> held = held_at(tree, on_way.path);
        if (!held) return std::nullopt;
        if (held->mode == GIT_FILEMODE_TREE) continue;  // a folder on the way: the look went on past it
        return std::move(on_way.path);
    }
    return std::nullopt;
}

// Whether a tree holds, beside a path, another path that folds together with it ("Todo.md"
// beside "todo.md", "DOCS/Z.TXT" beside "docs/z.txt") that is no path of `skip`: each part of the
// path is looked for under every spelling the tree holds in that folder. Each folder on the paths'
// way is listed once, by its names' folded keys.
class OtherSpellings {
public:
    OtherSpellings(git_repository* repo, git_tree* root) : repo_(repo), root_(root) {}

    bool held_beside(std::string_view path, const std::set<std::string_view>& skip) {
        return held_beside(root_, *git_tree_id(root_), path, skip, {}, false);
    }

private:
    struct Named {
        std::string name;
        git_oid id;
        bool folder;
    };
    using Folded = std::unordered_map<std::string, std::vector<Named>>;

    const Folded& folded(git_tree* tree, const git_oid& id) {
        const std::string key(reinterpret_cast<const char*>(id.id), sizeof id.id);
        auto found = folders_.find(key);
        if (found != folders_.end()) return found->second;
        Folded names;
        const std::size_t count = git_tree_entrycount(tree);
        for (std::size_t i = 0; i < count; ++i) {
            const git_tree_entry* entry = git_tree_entry_byindex(tree, i);
            const char* name = git_tree_entry_name(entry);
            names[utf8::caseless_key(name)].push_back(
                {name, *git_tree_entry_id(entry), git_tree_entry_type(entry) == GIT_OBJECT_TREE});
        }
        return folders_.emplace(key, std::move(names)).first->second;
    }

    // `respelled`: a folder on the way to `prefix` is spelled otherwise than in the path.
    bool held_beside(git_tree* tree, const git_oid& id, std::string_view path, const std::set<std::string_view>& skip,
                     const std::string& prefix, bool respelled) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        const Folded& names = folded(tree, id);
        const auto found = names.find(utf8::caseless_key(part));
        if (found == names.end()) return false;
        for (const Named& named : found->second) {
            const std::string at = prefix.empty() ? named.name : prefix + "/" + named.name;
            // Another spelling of the whole path: of its name, or of a folder on its way ("Docs/a"
            // beside "docs/a"). (A file or a link on the way under another spelling is the
            // folder's one file for both, which the look at the folder finds.)
            if (slash == std::string_view::npos) {
                if ((respelled || named.name != part) && !skip.count(at)) return true;
                continue;
            }
            if (!named.folder) continue;
            git_tree* sub = nullptr;
            if (git_tree_lookup(&sub, repo_, &named.id) != 0) continue;
            const libgit::Tree subtree(sub);
            if (held_beside(sub, named.id, path.substr(slash + 1), skip, at, respelled || named.name != part))
                return true;
        }
        return false;
    }

    git_repository* repo_;
    git_tree* root_;
    std::unordered_map<std::string, Folded> folders_;
};

// `held_at` for many paths of one tree: the subtrees on the way to the last path stay loaded, so
// paths in git's order (neighbours share folders) read each subtree of the tree once, where a
// lookup by whole path would load every subtree on the way again for each path.
class TreeReader {
public:
    TreeReader(git_repository* repo, git_tree* root) : repo_(repo), root_(root) {}

    std::optional<HeldEntry> held(const std::string& path) {
        split_components(path, parts_);
        const std::vector<std::string_view>& parts = parts_;
        for (const std::string_view part : parts)
            if (part.empty()) return sessions::held_at(root_, path);  // as the whole-path lookup reads it
        std::size_t keep = 0;
        while (keep < open_.size() && keep + 1 < parts.size() && open_[keep].first == parts[keep]) ++keep;
        open_.resize(keep);
        for (std::size_t i = keep; i + 1 < parts.size(); ++i) {
            const git_tree_entry* entry = git_tree_entry_byname(current(), std::string(parts[i]).c_str());
            if (!entry || git_tree_entry_type(entry) != GIT_OBJECT_TREE) return std::nullopt;
            git_tree* raw = nullptr;
            if (git_tree_lookup(&raw, repo_, git_tree_entry_id(entry)) != 0) return std::nullopt;
            open_.emplace_back(std::string(parts[i]), libgit::Tree(raw));
        }
        const git_tree_entry* entry = git_tree_entry_byname(current(), std::string(parts.back()).c_str());
        if (!entry) return std::nullopt;
        return HeldEntry{git_tree_entry_filemode(entry), *git_tree_entry_id(entry)};
    }

private:
    git_tree* current() const { return open_.empty() ? root_ : open_.back().second.get(); }

    git_repository* repo_;
    git_tree* root_;
    std::vector<std::string_view> parts_;  // the last path's components
    std::vector<std::pair<std::string, libgit::Tree>> open_;
};

// What a delta names at its paths, looked up once for the two trees asked in turn about a path.
class NamedEnds {
public:
    explicit NamedEnds(const std::map<std::string, DeltaEnds, std::less<>>* ends) : ends_(ends) {}

    const DeltaEnds* at(const std::string& path) {
        if (!ends_) return nullptr;
        if (!asked_ || path != last_) {
            const auto named = ends_->find(path);
            found_ = named == ends_->end() ? nullptr : &named->second;
            last_ = path;
            asked_ = true;
        }
        return found_;
    }

private:
    const std::map<std::string, DeltaEnds, std::less<>>* ends_;
    std::string last_;
    const DeltaEnds* found_ = nullptr;
    bool asked_ = false;
};

// What one of the two trees of a scan holds at a path as a file or a link (none for nothing, a
// folder or a submodule). A path the delta names with this side's ends, when the delta was made
// between the very commits of the scan, is answered from the ends where git's mode there is a
// regular file's or none: git reads a tree entry's mode as a regular file's exactly when libgit2
// reads it as a file's (the type bits, and the owner's executable bit for the executable mode),
// and none exactly when libgit2 reads nothing or a folder. A link's or a submodule's mode (which
// git also gives to entries libgit2 reads otherwise), and any path the delta does not name, is read
// from the tree.
class TreeSide {
public:
    TreeSide(git_repository* repo, git_tree* root, NamedEnds& ends, bool from_side)
        : tree_(repo, root), ends_(ends), from_side_(from_side) {}

    std::optional<HeldEntry> file_or_link(const std::string& path) {
        if (const DeltaEnds* named = ends_.at(path)) {
            const std::uint32_t mode = from_side_ ? named->from_mode : named->to_mode;
            const std::string& id = from_side_ ? named->from_id : named->to_id;
            if (mode == 0) return std::nullopt;
            HeldEntry held;
            if ((mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE) &&
                git_oid_fromstrn(&held.id, id.data(), id.size()) == 0) {
                held.mode = git_filemode_t(mode);
                return held;
            }
        }
        const std::optional<HeldEntry> held = tree_.held(path);
        if (!held || !(is_file_mode(held->mode) || held->mode == GIT_FILEMODE_LINK)) return std::nullopt;
        return held;
    }

private:
    TreeReader tree_;
    NamedEnds& ends_;
    bool from_side_;
};

SeenEntry::Kind seen_kind_of(EntryType type) {
    switch (type) {
        case EntryType::file: return SeenEntry::Kind::file;
        case EntryType::link: return SeenEntry::Kind::link;
        case EntryType::folder: return SeenEntry::Kind::folder;
        default: return SeenEntry::Kind::missing;
    }
}

SeenEntry seen_from(EntryType type, const struct stat& st, std::string content = {}) {
    SeenEntry seen;
    seen.kind = seen_kind_of(type);
    if (type == EntryType::missing) return seen;
    seen.device = std::uint64_t(st.st_dev);
    seen.inode = std::uint64_t(st.st_ino);
    seen.size = std::uint64_t(st.st_size);
    seen.mode = std::uint32_t(st.st_mode);
    seen.modified_s = st.st_mtim.tv_sec;
    seen.modified_ns = st.st_mtim.tv_nsec;
    seen.changed_s = st.st_ctim.tv_sec;
    seen.changed_ns = st.st_ctim.tv_nsec;
    seen.content = std::move(content);
    return seen;
}

// Whether the repository keeps files' executable bits (`core.filemode`, true unless set false) for
// the work tree `root`: a folder whose file system keeps no permission bits (exFAT, FAT; every file
// reads as executable there) is looked at as git does with `core.filemode` off, as its snapshots
// record it.
bool keeps_file_modes(git_repository* repo, const std::filesystem::path& root) {
    if (!platform::file_system_kind(root).keeps_permission_bits) return false;
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repo) != 0) return true;
    libgit::Config config(raw);
    int value = 1;
    if (git_config_get_bool(&value, config.get(), "core.filemode") != 0) return true;
    return value != 0;
}

// Hashes the content of what stands at `name` in `dir` as git would store it at `path`.
class ContentHasher {
public:
    // `trusts_times`: the folder's file system keeps times finer than an edit comes (not exFAT's or
    // FAT's second or two), so an entry whose status reads as before holds what it held.
    explicit ContentHasher(git_repository* repo, bool trusts_times = true) : repo_(repo), trusts_times_(trusts_times) {}

    bool trusts_times() const { return trusts_times_; }

    // The regular file opened without following a link and read through its own descriptor: its
    // bytes as they are, then (when they are not among `ids`) through the repository's filters for
    // `path`, as a snapshot stores it. The id among `ids` it matched, or none; `st` gets the status
    // of the file that was read. Each pass reads the file only when it can match: the bytes as they
    // are only an entry of their size (asked of the object store for a large file alone, where the
    // question costs less than the reading), the filtered bytes only when a filter applies to
    // `path` (else they are the same bytes).
    std::optional<git_oid> file(int dir, const std::string& name, const std::string& path,
                                std::span<const git_oid> ids, struct stat& st) const {
        const platform::Fd file = open_regular(dir, name, st);
        if (file.get() < 0) return std::nullopt;
        return opened(file.get(), path, ids, st);
    }

    // The regular file `name` in `dir`, opened without following a link and without waiting (a
    // pipe or a device swapped in is never waited on), with `st` its own status; no descriptor when
    // it cannot be opened or is no regular file.
    static platform::Fd open_regular(int dir, const std::string& name, struct stat& st) {
        const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return platform::Fd();
        platform::Fd file(fd);
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return platform::Fd();
        return file;
    }

    // `file` for a regular file already open as `fd`, `st` its status.
    std::optional<git_oid> opened(int fd, const std::string& path, std::span<const git_oid> ids,
                                  const struct stat& st) const {
        const std::uint64_t size = std::uint64_t(st.st_size);
        git_oid id{};
        if (size < SIZE_ASKED_FROM || some_blob_has_size(ids, size)) {
            if (!hash_as_it_is(fd, size, id)) return std::nullopt;
            if (among(ids, id)) return id;
        }
        if (filters_apply(path) != true) return std::nullopt;
        if (git_repository_hashfile(&id, repo_, through(fd).c_str(), GIT_OBJECT_BLOB, path.c_str()) != 0)
            return std::nullopt;
        if (among(ids, id)) return id;
        return std::nullopt;
    }

    // The link's target bytes hashed as a blob.
    static std::optional<git_oid> link(int dir, const std::string& name, const struct stat& st) {
        std::string target(std::size_t(st.st_size) + 1, '\0');
        while (true) {
            const ssize_t got = ::readlinkat(dir, name.c_str(), target.data(), target.size());
            if (got < 0) return std::nullopt;
            if (std::size_t(got) < target.size()) {
                target.resize(std::size_t(got));
                break;
            }
            target.resize(target.size() * 2);
        }
        git_oid id{};
        if (git_odb_hash(&id, target.data(), target.size(), GIT_OBJECT_BLOB) != 0) return std::nullopt;
        return id;
    }

    // A file of this size or more is read only when an entry's blob has its size.
    static constexpr std::uint64_t SIZE_ASKED_FROM = 1u << 20;

    // The blob id of the first `size` bytes of the file open as `fd`, read into `buffer` (no
    // repository involved, so any thread may call it): a file that ended sooner is unreadable.
    static bool hash_in_memory(int fd, std::uint64_t size, std::string& buffer, git_oid& id) {
        buffer.resize(std::size_t(size));
        std::size_t have = 0;
        while (have < buffer.size()) {
            const ssize_t got = ::pread(fd, buffer.data() + have, buffer.size() - have, off_t(have));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            have += std::size_t(got);
        }
        return git_odb_hash(&id, buffer.data(), buffer.size(), GIT_OBJECT_BLOB) == 0;
    }

    static bool among(std::span<const git_oid> ids, const git_oid& id) {
        for (const git_oid& held : ids)
            if (git_oid_equal(&held, &id)) return true;
        return false;
    }

private:
    // The name that reads the file opened as `fd` for libgit2, which takes names, not descriptors.
    static std::string through(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

    // A file up to this size is read into memory and hashed there; a larger one is hashed as it
    // streams through libgit2.
    static constexpr std::uint64_t HASHED_IN_MEMORY_UP_TO = 1u << 20;

    bool some_blob_has_size(std::span<const git_oid> ids, std::uint64_t size) const {
        git_odb* raw = nullptr;
        if (git_repository_odb(&raw, repo_) != 0) return true;  // let the hash decide
        const libgit::Owned<git_odb, git_odb_free> odb(raw);
        for (const git_oid& id : ids) {
            std::size_t held = 0;
            git_object_t type = GIT_OBJECT_INVALID;
            if (git_odb_read_header(&held, &type, raw, &id) != 0 || std::uint64_t(held) == size) return true;
        }
        return false;
    }

    // The blob id of the file's first `size` bytes (its size when it was opened), as
    // `git_odb_hashfile` gives it: a file that ended sooner is unreadable.
    bool hash_as_it_is(int fd, std::uint64_t size, git_oid& id) const {
        if (size > HASHED_IN_MEMORY_UP_TO) return git_odb_hashfile(&id, through(fd).c_str(), GIT_OBJECT_BLOB) == 0;
        return hash_in_memory(fd, size, buffer_, id);
    }

    // Whether any of the repository's filters applies to `path` when content goes into the
    // object store; none when that cannot be told.
    std::optional<bool> filters_apply(const std::string& path) const {
        git_filter_list* raw = nullptr;
        if (git_filter_list_load(&raw, repo_, nullptr, path.c_str(), GIT_FILTER_TO_ODB, GIT_FILTER_DEFAULT) < 0)
            return std::nullopt;
        const bool any = raw != nullptr;
        git_filter_list_free(raw);
        return any;
    }

    git_repository* repo_;
    bool trusts_times_ = true;
    mutable std::string buffer_;
};

// ---- the folder-against-trees scan --------------------------------------------------------------

// The ids of the entries the two trees of a scan hold at one path (one from each, at most).
struct HeldIds {
    std::array<git_oid, 2> held{};
    std::size_t count = 0;
    void push_back(const git_oid& id) {
        if (count < held.size()) held[count++] = id;
    }
    bool empty() const { return count == 0; }
    operator std::span<const git_oid>() const { return {held.data(), count}; }
};

// What a first look at one path found, taken on any thread (system calls and hashing only, no
// repository): a regular file at the path itself, opened without following a link, its own
// status, and the blob id of its bytes as they are. Anything else (a file of SIZE_ASKED_FROM or
// more, a link, a folder, nothing, a parent that is no folder, a file that could not be read
// whole) is left to the comparison.
struct Probed {
    bool file = false;
    struct stat st {};
    git_oid as_it_is{};
};

// The first look at `path`, as the comparison would take it: an entry its folder lists as a file
// is opened at once; any other is opened after its own status says it is a regular file, and
// then must keep the executable bit that status read.
Probed probe(BeneathWalker& walker, const std::string& path, std::string& buffer) {
    Probed out;
    const ReachedEntry entry = walker.reach(path);
    if (!entry.blocked_at.empty() || entry.type != EntryType::file) return out;
    struct stat read {};
    const platform::Fd file = ContentHasher::open_regular(entry.dir, entry.name, read);
    if (file.get() < 0) return out;
    if (!entry.listed && (read.st_mode & S_IXUSR) != (entry.st.st_mode & S_IXUSR)) return out;
    if (std::uint64_t(read.st_size) >= ContentHasher::SIZE_ASKED_FROM) return out;
    if (!ContentHasher::hash_in_memory(file.get(), std::uint64_t(read.st_size), buffer, out.as_it_is)) return out;
    out.st = read;
    out.file = true;
    return out;
}


// The first looks at the delta's paths marked in `wanted` (by their place in `paths`), in up to
// `most_scan_parts()` parts of neighbouring paths, the first on this thread; a path a part could not
// look at (its thread could not start, its walker could not open the root) stays unprobed. Empty
// when the paths are too few to share out.
std::vector<Probed> probe_in_parts(const std::filesystem::path& root, const std::vector<std::string_view>& paths,
                                   const std::vector<bool>& wanted) {
    const std::size_t count = static_cast<std::size_t>(std::count(wanted.begin(), wanted.end(), true));
    const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    const std::size_t parts = std::min({count / PATHS_PER_SCAN_PART, most_scan_parts(), cores});
    if (parts < 2) return {};
    std::vector<Probed> probes(paths.size());
    const auto counts = paths_per_folder(paths);
    const auto look = [&](std::size_t begin, std::size_t end) noexcept {
        try {
            BeneathWalker walker(open_root(root), counts);
            if (!walker.opened()) return;
            std::string buffer;
            for (std::size_t i = begin; i < end; ++i)
                if (wanted[i]) probes[i] = probe(walker, std::string(paths[i]), buffer);
        } catch (...) {
            // What this part did not look at is looked at by the comparison.
        }
    };
    const std::size_t share = (paths.size() + parts - 1) / parts;
    {
        std::vector<std::jthread> threads;
        for (std::size_t part = 1; part < parts; ++part) {
            const std::size_t begin = std::min(paths.size(), part * share);
            const std::size_t end = std::min(paths.size(), begin + share);
            try {
                threads.emplace_back(look, begin, end);
            } catch (const std::exception&) {
                break;  // no thread (or no memory for one) to be had: those paths stay unprobed
            }
        }
        look(0, std::min(paths.size(), share));
    }  // every thread is joined here
    return probes;
}

// Compares folder entries with what `from` and `to` hold and records what each matching entry is.
class FolderComparison {
public:
    // `journaled`: names a killed write staged that could not be swept (relative to the root): they
    // are the application's, never the user's, and are passed over.
    // `ends`: what the delta names at its paths, when it was made between the commits of `from`
    // and `to`; none otherwise.
    FolderComparison(git_repository* repo, const std::filesystem::path& root, git_tree* from, git_tree* to,
                     const std::map<std::string, DeltaEnds, std::less<>>* ends, std::set<std::string> journaled)
        : hasher_(repo), ends_(ends), from_(repo, from, ends_, true), to_(repo, to, ends_, false),
          modes_(keeps_file_modes(repo, root)), journaled_(std::move(journaled)) {}

    // What the folder holds at `path` when it is what `from` or `to` holds there (nothing counts).
    // `probed`: a first look at the path; a regular file whose bytes as they are match an entry of
    // its executable bit is answered from it, with the status it read, as the look at the path
    // would answer; anything else is looked at again.
    std::optional<SeenEntry> matches(BeneathWalker& walker, const std::string& path, const Probed* probed = nullptr) {
        if (probed && probed->file) {
            const HeldIds ids = file_ids({&from_, &to_}, path, (probed->st.st_mode & S_IXUSR) != 0);
            if (ids.empty()) return std::nullopt;
            if (ContentHasher::among(ids, probed->as_it_is))
                return seen_from(EntryType::file, probed->st, libgit::hex(probed->as_it_is));
        }
        ReachedEntry entry = walker.reach(path);
        if (entry.listed) {
            struct stat read {};
            const platform::Fd file = ContentHasher::open_regular(entry.dir, entry.name, read);
            if (file.get() >= 0) return opened_file_held(file.get(), read, path, {&from_, &to_});
            // No longer a regular file there: its status tells what stands there now.
            entry.listed = false;
            entry.type = entry_type_at(entry.dir, entry.name, entry.st);
        }
        if (!entry.blocked_at.empty()) {
            if (!parent_is_held(entry)) return std::nullopt;
            return SeenEntry{};  // nothing can stand at the path itself
        }
        switch (entry.type) {
            case EntryType::missing: return SeenEntry{};
            case EntryType::file: return file_held(entry.dir, entry.name, entry.st, path, {&from_, &to_});
            case EntryType::link: return link_held(entry.dir, entry.name, entry.st, path, {&from_, &to_});
            case EntryType::folder:
                if (!folder_held(entry.dir, entry.name, path, 0)) return std::nullopt;
                return seen_from(EntryType::folder, entry.st);
            case EntryType::other:
            case EntryType::unreadable: return std::nullopt;
        }
        return std::nullopt;
    }

private:
    // A parent that is a file or a link: `from` holds it with that content (the merge turns it
    // into a folder).
    bool parent_is_held(const ReachedEntry& parent) {
        if (parent.type == EntryType::file)
            return file_held(parent.dir, parent.name, parent.st, parent.blocked_at, {&from_}).has_value();
        if (parent.type == EntryType::link)
            return link_held(parent.dir, parent.name, parent.st, parent.blocked_at, {&from_}).has_value();
        return false;
    }

    // The file entries the trees hold at `path` whose executable bit is the file's (any, when the
    // repository keeps no modes).
    HeldIds file_ids(std::initializer_list<TreeSide*> trees, const std::string& path, bool executable) const {
        HeldIds ids;
        for (TreeSide* tree : trees) {
            const std::optional<HeldEntry> held = tree->file_or_link(path);
            if (!held || !is_file_mode(held->mode)) continue;
            if (modes_ && (held->mode == GIT_FILEMODE_BLOB_EXECUTABLE) != executable) continue;
            ids.push_back(held->id);
        }
        return ids;
    }

    static HeldIds link_ids(std::initializer_list<TreeSide*> trees, const std::string& path) {
        HeldIds ids;
        for (TreeSide* tree : trees) {
            const std::optional<HeldEntry> held = tree->file_or_link(path);
            if (held && held->mode == GIT_FILEMODE_LINK) ids.push_back(held->id);
        }
        return ids;
    }

    // The regular file `name` in `dir` holds the content and the executable bit of one of the
    // trees' file entries at `path`. A mode the user changed (chmod +x) is a change like any other.
    // `before` is the status the walk just read at the entry, without following a link; the file is
    // then opened without following one and its own status read, which must agree.
    std::optional<SeenEntry> file_held(int dir, const std::string& name, const struct stat& before,
                                       const std::string& path, std::initializer_list<TreeSide*> trees) {
        if (!S_ISREG(before.st_mode)) return std::nullopt;
        const HeldIds ids = file_ids(trees, path, (before.st_mode & S_IXUSR) != 0);
        if (ids.empty()) return std::nullopt;
        struct stat read {};
        const std::optional<git_oid> id = hasher_.file(dir, name, path, ids, read);
        if (!id || (read.st_mode & S_IXUSR) != (before.st_mode & S_IXUSR)) return std::nullopt;
        return seen_from(EntryType::file, read, libgit::hex(*id));
    }

    // The same for a regular file already open as `fd`, whose own status `st` gives its mode.
    std::optional<SeenEntry> opened_file_held(int fd, const struct stat& st, const std::string& path,
                                              std::initializer_list<TreeSide*> trees) {
        const HeldIds ids = file_ids(trees, path, (st.st_mode & S_IXUSR) != 0);
        if (ids.empty()) return std::nullopt;
        const std::optional<git_oid> id = hasher_.opened(fd, path, ids, st);
        if (!id) return std::nullopt;
        return seen_from(EntryType::file, st, libgit::hex(*id));
    }

    // The link `name` in `dir` names the target one of the trees' link entries at `path` holds.
    std::optional<SeenEntry> link_held(int dir, const std::string& name, const struct stat& st,
                                       const std::string& path, std::initializer_list<TreeSide*> trees) {
        const HeldIds ids = link_ids(trees, path);
        if (ids.empty()) return std::nullopt;
        const std::optional<git_oid> id = ContentHasher::link(dir, name, st);
        if (!id || !ContentHasher::among(ids, *id)) return std::nullopt;
        return seen_from(EntryType::link, st, libgit::hex(*id));
    }

    // Every entry below the folder `name` in `dir` (walked without following links) is held by
    // `from` with its content; folders themselves hold nothing to lose.
    bool folder_held(int dir, const std::string& name, const std::string& path, int depth) {
        constexpr int DEEPEST_FOLDER_WALK = 256;
        if (depth > DEEPEST_FOLDER_WALK) return false;
        const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return false;
        platform::Fd folder(fd);
        auto names = platform::list_names(folder);
        if (!names) return false;
        for (const std::string& child : *names) {
            const std::string child_path = path + "/" + child;
            if (journaled_.count(child_path)) continue;
            struct stat st {};
            switch (entry_type_at(fd, child, st)) {
                case EntryType::missing: break;
                case EntryType::file:
                    if (!file_held(fd, child, st, child_path, {&from_})) return false;
                    break;
                case EntryType::link:
                    if (!link_held(fd, child, st, child_path, {&from_})) return false;
                    break;
                case EntryType::folder:
                    if (!folder_held(fd, child, child_path, depth + 1)) return false;
                    break;
                case EntryType::other:
                case EntryType::unreadable: return false;
            }
        }
        return true;
    }

    ContentHasher hasher_;
    NamedEnds ends_;
    TreeSide from_;
    TreeSide to_;
    bool modes_;
    std::set<std::string> journaled_;
};

PlacedEntry placed_entry(const std::string& path, const std::optional<struct stat>& st) {
    PlacedEntry entry{path};
    if (!st) return entry;
    entry.known = true;
    entry.device = std::uint64_t(st->st_dev);
    entry.inode = std::uint64_t(st->st_ino);
    entry.size = std::uint64_t(st->st_size);
    entry.modified_s = st->st_mtim.tv_sec;
    entry.modified_ns = st->st_mtim.tv_nsec;
    return entry;
}

tolvane::Result<libgit::Tree> tree_of(git_repository* repo, const std::string& commit) {
    return checkpoint::revparse_tree(repo, commit);
}

// ---- checking an entry again ---------------------------------------------------------------------

// Whether the entry `name` in `dir` is still what the check saw at `path`: the same kind, mode and
// size, and the same inode and times; when only the inode or the times moved (an editor that saved
// the same bytes, a sync client touching the file) its content is hashed again. So is it always on a
// file system whose times step by a second or two: an editor's in-place save of the same size
// within that step reads with the very status the check saw.
// `moved`: the entry was renamed since (taken out of its place), which moved its change time: its
// content is hashed again, or, for a record that holds none, the rest of its status must agree.
bool still_as_seen(const ContentHasher& hasher, int dir, const std::string& name, const std::string& path,
                   const SeenEntry& seen, bool moved = false) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT && seen.kind == SeenEntry::Kind::missing;
    const EntryType type = type_of(st);
    if (seen_kind_of(type) != seen.kind || type == EntryType::missing || type == EntryType::other) return false;
    if (type == EntryType::folder) return true;
    if (std::uint32_t(st.st_mode) != seen.mode || std::uint64_t(st.st_size) != seen.size) return false;
    const bool same_change_time = st.st_ctim.tv_sec == seen.changed_s && st.st_ctim.tv_nsec == seen.changed_ns;
    if (hasher.trusts_times() && std::uint64_t(st.st_dev) == seen.device && std::uint64_t(st.st_ino) == seen.inode &&
        st.st_mtim.tv_sec == seen.modified_s && st.st_mtim.tv_nsec == seen.modified_ns &&
        (moved ? seen.content.empty() : same_change_time))
        return true;
    git_oid expected{};
    if (git_oid_fromstr(&expected, seen.content.c_str()) != 0) return false;
    if (type == EntryType::link) {
        const std::optional<git_oid> id = ContentHasher::link(dir, name, st);
        return id && git_oid_equal(&*id, &expected);
    }
    struct stat read {};
    const std::optional<git_oid> id = hasher.file(dir, name, path, std::span<const git_oid>(&expected, 1), read);
    return id && std::uint32_t(read.st_mode) == seen.mode;
}

// ---- the write ------------------------------------------------------------------------------------

// Copies staged at once before they are flushed (one flush of the file system for the group) and
// put in place; every copy holds two or three descriptors until it is in place.
constexpr std::size_t STAGED_AT_ONCE = 64;

std::string path_shown(std::string_view path) { return libgit::path_text(path); }

// The file-creation mask, read without changing it (setting it even for a moment would race with
// other threads creating files).
mode_t file_creation_mask() {
    static const mode_t mask = [] {
        const auto status = tolvane::read_or_none("/proc/self/status", 1 << 16);
        if (!status) return mode_t(022);
        const std::size_t at = status->find("\nUmask:");
        if (at == std::string::npos) return mode_t(022);
        return static_cast<mode_t>(std::strtoul(status->c_str() + at + 7, nullptr, 8));
    }();
    return mask;
}

// One changed path of a group: checked, then its copy written, then waiting for its rename.
struct PendingEntry {
    std::string path;
    std::string name;
    platform::Fd parent;
    HeldEntry wanted;
    unsigned mode = 0;  // a file's permission bits
    std::optional<platform::StagedEntry> staged;
};

class TreeWriter {
public:
    TreeWriter(git_repository* repo, git_tree* tree, const FolderSeen& seen, const TreeWriteTarget& target,
               platform::Fd root)
        : repo_(repo),
          tree_(tree),
          seen_(seen),
          target_(target),
          hasher_(repo, platform::file_system_kind(target.root).time_step.count() == 0),
          stage_(target.spare, target.root),
          root_(std::move(root)) {}

    FolderWriteOutcome outcome;

    const std::vector<std::string>& deferred() const { return deferred_; }
    bool stopped() const { return !outcome.changed_meanwhile.empty(); }

    // Writes the changed `paths` in order, a group at a time; paths done by an earlier attempt are
    // passed over, so a retried home write goes on where the failed one stopped.
    tolvane::Status write_changed(const std::vector<std::string>& paths) {
        std::vector<PendingEntry> group;
        for (const std::string& path : paths) {
            if (stopped()) break;
            if (done_.count(path)) continue;
            if (auto checked = check_changed(path, group); !checked) return checked;
            if (group.size() >= STAGED_AT_ONCE)
                if (auto placed = stage_and_place(group); !placed) return placed;
        }
        return stage_and_place(group);
    }

    // Removes one deleted path, after checking it again.
    tolvane::Status remove(const std::string& path) {
        if (stopped() || done_.count(path)) return {};
        if (const auto seen = seen_.find(path); seen != seen_.end() && seen->second.folds_with_others) {
            // On a folder that folds case the path may reach an entry listed under another
            // spelling, which a written path holds now: only an entry listed under this very
            // spelling is removed.
            const Spelled spelled = spelled_in(root_.get(), path, listings_);
            if (spelled.kind == Spelled::Kind::unknown) {
                stop_at(path);
                return {};
            }
            if (spelled.kind != Spelled::Kind::listed) {
                done_.insert(path);
                outcome.removed.push_back(path);
                return {};
            }
        }
        bool changed = false;
        tolvane::Status removed = remove_one(path, changed);
        if (changed) {
            stop_at(path);
            return {};
        }
        if (!removed) return removed;
        done_.insert(path);
        outcome.removed.push_back(path);
        return {};
    }

    // Writes down, with one flush, where the entries of the deleted paths from `at` on (a group of
    // them) will be moved aside when they are removed; one not written down here (its folder not
    // reached now) is written down alone when it is removed.
    void reserve_removals(const std::vector<std::string>& deleted, std::size_t at) {
        std::vector<platform::Fd> parents;
        std::vector<std::string> names;
        for (std::size_t i = at; i < deleted.size() && i < at + STAGED_AT_ONCE; ++i) {
            platform::Fd parent;
            if (!is_safe_tree_path(deleted[i]) || !parent_for_removal(deleted[i], parent).ok()) continue;
            struct stat st {};
            const std::string name = last_name(deleted[i]);
            if (entry_type_at(parent.get(), name, st) == EntryType::missing) continue;
            parents.push_back(std::move(parent));
            names.push_back(name);
        }
        std::vector<std::pair<const platform::Fd*, std::string>> entries;
        for (std::size_t i = 0; i < parents.size(); ++i) entries.emplace_back(&parents[i], names[i]);
        (void)stage_.reserve_removals(entries);
    }

    // The changed paths where a folder stood: taken away once the removals left only empty folders
    // in it, then written.
    tolvane::Status write_deferred() {
        const std::vector<std::string> deferred = deferred_;  // a retried home write sees them again
        for (const std::string& path : deferred) {
            if (stopped()) break;
            if (done_.count(path) || folder_taken_.count(path)) continue;
            auto parent = reach_parent(path, false);
            if (!parent) return parent.error_status();
            if (parent->get() < 0 || !remove_empty_folders(parent->get(), last_name(path))) {
                stop_at(path);
                break;
            }
            folder_taken_.insert(path);
        }
        return write_changed(deferred);
    }

    // After the write stopped at a changed path: every other path not written yet that changed
    // since the check too, so the answer can name them all.
    void list_the_rest_changed(const TreeDelta& delta) {
        for (const std::string_view view : delta.paths()) {
            const std::string path(view);
            if (done_.count(path) ||
                std::find(outcome.changed_meanwhile.begin(), outcome.changed_meanwhile.end(), path) !=
                    outcome.changed_meanwhile.end())
                continue;
            const SeenEntry* seen = seen_of(path);
            // A path reaching another's entry under its spelling is judged by that one.
            if (!seen || !seen->alias.empty()) continue;
            auto parent = reach_parent(path, false);
            if (!parent) continue;
            if (parent->get() < 0) {
                if (seen->kind != SeenEntry::Kind::missing) outcome.changed_meanwhile.push_back(path);
                continue;
            }
            if (!still_as_seen(hasher_, parent->get(), last_name(path), path, *seen))
                outcome.changed_meanwhile.push_back(path);
        }
    }

private:
    // A parent folder reached, or -1 inside when it is missing (with `make` false), or a failure.
    class Reached {
    public:
        Reached(platform::Fd fd) : fd_(std::move(fd)) {}  // NOLINT: implicit on purpose
        static Reached failed(tolvane::Status status) {
            Reached r{platform::Fd()};
            r.error_ = std::move(status);
            r.failed_ = true;
            return r;
        }
        explicit operator bool() const { return !failed_; }
        const platform::Fd* operator->() const { return &fd_; }
        const platform::Fd& fd() const { return fd_; }
        platform::Fd take() { return std::move(fd_); }
        tolvane::Status error_status() const { return error_; }

    private:
        platform::Fd fd_;
        tolvane::Status error_;
        bool failed_ = false;
    };

    static std::string last_name(const std::string& path) {
        const std::size_t slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }

    void stop_at(const std::string& path) { outcome.changed_meanwhile.push_back(path); }

    // Whether a program holds the file `name` of `dir`, taken out from `path`, open for writing;
    // such a path is named as held when the write stops there.
    bool held_for_writing(const platform::Fd& dir, const std::string& name, const std::string& path) {
        if (!platform::held_open_for_writing(dir.get(), name)) return false;
        outcome.held_for_writing.push_back(path);
        return true;
    }

    // A link the folder's file system cannot hold: no retry makes it, so the failure is final
    // (its text is of no class tried again) and the answer can say why.
    tolvane::Status no_links_held(const std::string& path) {
        links_not_held_ = true;
        return write_failure(path, std::string(platform::NO_LINKS_HELD_TEXT));
    }

    tolvane::Status write_failure(const std::string& path, int error) const {
        return tolvane::fail("Failed to write " + path_shown(path) + " on " + std::string(target_.during) + ": " +
                             platform::SysError{error}.text());
    }
    tolvane::Status write_failure(const std::string& path, const std::string& text) const {
        return tolvane::fail("Failed to write " + path_shown(path) + " on " + std::string(target_.during) + ": " +
                             text);
    }

    // The folder holding `path`, reached from the root without following a link. With `make`,
    // missing folders are made, and a file or link standing where a folder must go (the old entry
    // of a type change: `from` held it, the checked record says what it was) is checked again and
    // taken away first; a changed one stops the write (the answer then holds an invalid
    // descriptor). Without `make`, a missing or non-folder parent answers an invalid descriptor.
    Reached reach_parent(const std::string& tree_path, bool make) {
        const std::string path = as_the_folder_spells(tree_path);
        const std::vector<std::string_view> parts = path_components(path);
        int dir = root_.get();
        platform::Fd held;
        std::string so_far;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            const std::string name(parts[i]);
            so_far += (i ? "/" : "") + name;
            int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0 && make) {
                const int error = errno;
                if (error == ENOTDIR || error == ELOOP) {
                    const auto seen = seen_.find(so_far);
                    if (seen == seen_.end() || seen->second.kind == SeenEntry::Kind::folder ||
                        !still_as_seen(hasher_, dir, name, so_far, seen->second)) {
                        stop_at(seen == seen_.end() ? path : so_far);
                        return platform::Fd();
                    }
                    if (::unlinkat(dir, name.c_str(), 0) != 0) return Reached::failed(write_failure(path, errno));
                    if (target_.before_placing)
                        if (auto told = target_.before_placing({PlacedEntry{so_far, true}}); !told)
                            return Reached::failed(write_failure(path, told.error()));
                    done_.insert(so_far);
                    outcome.removed.push_back(so_far);
                } else if (error != ENOENT) {
                    return Reached::failed(write_failure(path, error));
                }
                if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST)
                    return Reached::failed(write_failure(path, errno));
                fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0) return Reached::failed(write_failure(path, errno));
            } else if (fd < 0) {
                return platform::Fd();
            }
            held = platform::Fd(fd);
            dir = fd;
        }
        if (held.get() < 0) {
            const int copy = ::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0);
            if (copy < 0) return Reached::failed(write_failure(path, errno));
            held = platform::Fd(copy);
        }
        return held;
    }

    // Checks one changed path and adds it to `group`; passes over a path already as the target
    // holds it, puts aside one where a folder stands, stops at one that changed. A path that reaches
    // the entry of a path the tree deletes under another spelling (a case-only rename, on a folder
    // that does not tell upper from lower case) first gives that entry its spelling: after the
    // group checked before it is in place, and its own copy goes in place right after, so that no
    // other path's failure comes between the rename and its write (the answer would say the old
    // spelling is gone and not that the new one stands).
    tolvane::Status check_changed(const std::string& path, std::vector<PendingEntry>& group) {
        const std::optional<HeldEntry> wanted = held_at(tree_, path);
        if (!wanted) return write_failure(path, "the merge does not hold it");
        if (const SeenEntry* alias = seen_of(path); alias && !alias->alias.empty()) {
            if (auto placed = stage_and_place(group); !placed) return placed;
            if (stopped()) return {};
            if (auto taken = take_spelling(path, alias->alias); !taken) return taken;
            if (stopped()) return {};
            if (auto checked = check_content(path, *wanted, group); !checked) return checked;
            if (stopped()) return {};
            return stage_and_place(group);
        }
        return check_content(path, *wanted, group);
    }

    // The rest of `check_changed`, once the path's entry has its spelling.
    tolvane::Status check_content(const std::string& path, const HeldEntry& wanted, std::vector<PendingEntry>& group) {
        Reached parent = reach_parent(path, true);
        if (!parent) return parent.error_status();
        if (parent->get() < 0) return {};  // stopped
        const std::string name = last_name(path);
        struct stat st {};
        const EntryType now = entry_type_at(parent->get(), name, st);
        if (wanted.mode == GIT_FILEMODE_COMMIT) {
            // A nested repository's place: a folder, whatever it holds.
            if (now == EntryType::missing && ::mkdirat(parent->get(), name.c_str(), 0777) != 0)
                return write_failure(path, errno);
            mark_written(path);
            return {};
        }
        if (now == EntryType::folder && !folder_taken_.count(path)) {
            if (std::find(deferred_.begin(), deferred_.end(), path) == deferred_.end()) deferred_.push_back(path);
            return {};
        }
        const SeenEntry* seen = seen_of(path);
        if (!seen || (!folder_taken_.count(path) && !still_as_seen(hasher_, parent->get(), name, path, *seen))) {
            stop_at(path);
            return {};
        }
        if (already_holds(*seen, wanted) && !folder_taken_.count(path)) {
            mark_written(path);
            return {};
        }
        // A file replaced keeps its own permission bits, taking only the executable bit from the
        // tree (a private file stays private); a new file gets the tree's mode under the umask.
        const bool executable = wanted.mode == GIT_FILEMODE_BLOB_EXECUTABLE;
        const bool replaces_file = seen->kind == SeenEntry::Kind::file && !folder_taken_.count(path);
        const unsigned mode = replaces_file ? platform::replacing_mode(seen->mode, executable)
                                            : (executable ? 0777u : 0666u) & ~unsigned(file_creation_mask());
        group.push_back(PendingEntry{path, name, parent.take(), wanted, mode, std::nullopt});
        return {};
    }

    // Writes the copies of the group's paths (their names listed in the stage's journal together
    // first, where they are named beside their entries), then puts them in place.
    tolvane::Status stage_and_place(std::vector<PendingEntry>& group) {
        if (group.empty()) return {};
        std::vector<const platform::Fd*> folders;
        for (const PendingEntry& pending : group) folders.push_back(&pending.parent);
        if (auto listed = stage_.reserve(folders); !listed) {
            if (listed.error().code != ENOENT) return write_failure(group.front().path, listed.error().code);
            // A folder of the group is gone from its place (see below): the write stops at its path.
            const auto gone = std::find_if(group.begin(), group.end(), [](const PendingEntry& pending) {
                struct stat st {};
                return ::fstat(pending.parent.get(), &st) == 0 && st.st_nlink == 0;
            });
            stop_at(gone == group.end() ? group.front().path : gone->path);
            return {};
        }
        for (PendingEntry& pending : group) {
            git_blob* raw = nullptr;
            if (int rc = git_blob_lookup(&raw, repo_, &pending.wanted.id); rc < 0)
                return write_failure(pending.path, libgit::error_text(rc));
            const libgit::Blob blob(raw);
            const std::string_view bytes(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                         static_cast<std::size_t>(git_blob_rawsize(blob.get())));
            auto staged = pending.wanted.mode == GIT_FILEMODE_LINK
                              ? platform::stage_link(stage_, pending.parent, pending.name, bytes)
                              : platform::stage_file(stage_, pending.parent, pending.name, bytes, pending.mode);
            if (!staged) {
                if (pending.wanted.mode == GIT_FILEMODE_LINK && platform::holds_no_links(staged.error().code))
                    return no_links_held(pending.path);
                // The folder reached for the copy is gone from its place: the user moved or removed
                // it since (or, over FUSE, it was reached by a spelling the folder no longer lists).
                // An edit: the write stops there and the copies staged so far go.
                if (staged.error().code == ENOENT) {
                    stop_at(pending.path);
                    return {};
                }
                return write_failure(pending.path, staged.error().code);
            }
            pending.staged.emplace(std::move(staged).value());
        }
        return place(group);
    }

    // Gives the entry the folder lists as `listed` the spelling of `path` (they fold together):
    // each component that differs is renamed, the file itself always, a folder only when the tree
    // keeps nothing under the folder's old spelling (else the folder keeps its name and the path
    // reaches its entry through it). The entry's own record then stands for `path`. Stops at an
    // entry that moved or changed since the check.
    tolvane::Status take_spelling(const std::string& path, const std::string& listed) {
        const std::vector<std::string_view> want = path_components(path);
        const std::vector<std::string_view> have = path_components(listed);
        const auto entry = seen_.find(listed);
        if (want.size() != have.size() || entry == seen_.end() || !entry->second.alias.empty()) {
            stop_at(path);
            return {};
        }
        if (target_.before_placing) {
            const SeenEntry& was = entry->second;
            PlacedEntry renaming{path};
            renaming.known = was.kind == SeenEntry::Kind::file || was.kind == SeenEntry::Kind::link;
            renaming.device = was.device;
            renaming.inode = was.inode;
            renaming.size = was.size;
            renaming.modified_s = was.modified_s;
            renaming.modified_ns = was.modified_ns;
            if (auto told = target_.before_placing({renaming}); !told) return write_failure(path, told.error());
        }
        int dir = root_.get();
        platform::Fd held;
        std::string old_prefix, tree_prefix, reached_prefix;
        bool renamed = false;
        for (std::size_t i = 0; i < want.size(); ++i) {
            const std::string to(want[i]), from(have[i]);
            const bool last = i + 1 == want.size();
            old_prefix += (i ? "/" : "") + from;
            tree_prefix += (i ? "/" : "") + to;
            std::string name = to;
            if (to != from) {
                auto names = listed_in(dir);
                if (!names) return write_failure(path, names.error().code);
                if (!lists(*names, to)) {
                    struct stat st {};
                    const EntryType type = lists(*names, from) ? entry_type_at(dir, from, st) : EntryType::missing;
                    const bool still =
                        last ? type != EntryType::missing && still_as_seen(hasher_, dir, from, listed, entry->second)
                             : type == EntryType::folder;
                    if (!still) {
                        stop_at(path);
                        return {};
                    }
                    if (!last && tree_holds(old_prefix)) {
                        name = from;
                    } else {
                        if (::renameat(dir, from.c_str(), dir, to.c_str()) != 0) return write_failure(path, errno);
                        renamed = true;
                        listings_.clear();
                    }
                }
            }
            if (last) break;
            reached_prefix += (i ? "/" : "") + name;
            if (name != to) folder_spelling_[tree_prefix] = reached_prefix;
            const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                stop_at(path);
                return {};
            }
            held = platform::Fd(fd);
            dir = fd;
        }
        taken_over_[path] = listed;
        done_.insert(listed);
        if (renamed) outcome.removed.push_back(listed);
        return {};
    }

    bool tree_holds(const std::string& path) const { return held_at(tree_, path).has_value(); }

    // `path` with each folder on its way that kept the folder's spelling (`take_spelling`) spelled
    // as the folder lists it. Every entry of such a folder is reached by that spelling: a file
    // system over FUSE keeps an entry of its own for each spelling, and a file replaced through
    // one would read with its old bytes through the other for a while.
    std::string as_the_folder_spells(const std::string& path) const {
        for (auto kept = folder_spelling_.rbegin(); kept != folder_spelling_.rend(); ++kept)
            if (path.size() > kept->first.size() && path.starts_with(kept->first) && path[kept->first.size()] == '/')
                return kept->second + path.substr(kept->first.size());
        return path;
    }

    // Whether the path's folder is still the one its entry was checked in, reached from the top
    // again: a folder moved away, or another mounted over its place, since the write reached it
    // would take the new file out of the user's sight, into a folder the folder no longer shows.
    bool parent_still_at(const std::string& path, const platform::Fd& parent) {
        Reached now = reach_parent(path, false);
        if (!now || now->get() < 0) return false;
        struct stat here {}, held {};
        return ::fstat(now->get(), &here) == 0 && ::fstat(parent.get(), &held) == 0 && here.st_dev == held.st_dev &&
               here.st_ino == held.st_ino;
    }

    // Flushes the group's copies together, then puts each in place after checking its entry once
    // more.
    tolvane::Status place(std::vector<PendingEntry>& group) {
        if (group.empty()) return {};
        std::vector<const platform::StagedEntry*> copies;
        for (const PendingEntry& pending : group) copies.push_back(&*pending.staged);
        if (auto flushed = platform::flush_staged(copies); !flushed)
            return write_failure(group.front().path, flushed.error().code);
        if (auto listed = platform::reserve_replacements(copies); !listed)
            return write_failure(group.front().path, listed.error().code);
        if (target_.before_placing) {
            std::vector<PlacedEntry> placing;
            for (const PendingEntry& pending : group)
                placing.push_back(placed_entry(pending.path, pending.staged->copy_status()));
            if (auto told = target_.before_placing(placing); !told)
                return write_failure(group.front().path, told.error());
        }
        for (PendingEntry& pending : group) {
            if (stopped()) break;
            bool changed = false;
            const SeenEntry* seen = seen_of(pending.path);
            const bool folder_was_taken = folder_taken_.count(pending.path) > 0;
            const auto last_check = [&]() -> tolvane::Status {
                if (!parent_still_at(pending.path, pending.parent)) {
                    changed = true;
                } else if (folder_was_taken) {
                    struct stat st {};
                    changed = entry_type_at(pending.parent.get(), pending.name, st) != EntryType::missing;
                } else {
                    // Renamed in case only since (Todo.md for todo.md, on a folder that folds case):
                    // the user's edit under that name, whatever it holds, which a write by this
                    // spelling would undo.
                    changed = !seen || !still_as_seen(hasher_, pending.parent.get(), pending.name, pending.path, *seen) ||
                              (seen->kind != SeenEntry::Kind::missing &&
                               platform::listed_under_another_spelling(pending.parent, pending.name));
                }
                return changed ? tolvane::Status(tolvane::fail("changed")) : tolvane::Status();
            };
            // The entry the replacement took out of its place, where it stands then: still the one
            // checked (where a folder was taken away, nothing should have stood there at all).
            // Its folder is reached from the top once more: one renamed away since the last check
            // took the entry along, and the copy would replace it in the folder's new place.
            // A program holding it open for writing (an agent's tool appending to its log) writes
            // its next lines into what it opened, which the copy would put in no folder: asked
            // there, a name no program opens.
            const auto taken_out = [&](const platform::Fd& dir, const std::string& name) -> tolvane::Status {
                changed = folder_was_taken || !seen ||
                          !still_as_seen(hasher_, dir.get(), name, pending.path, *seen, true) ||
                          !parent_still_at(pending.path, pending.parent);
                if (!changed && held_for_writing(dir, name, pending.path)) changed = true;
                return changed ? tolvane::Status(tolvane::fail("changed")) : tolvane::Status();
            };
            // Nothing at the path when the copy was to replace it: only a new file's place may be
            // empty, in the folder where it was checked (an entry removed since, or its folder
            // moved away, is an edit the copy would undo).
            const auto nothing_there = [&]() -> tolvane::Status {
                changed = (!folder_was_taken && (!seen || seen->kind != SeenEntry::Kind::missing)) ||
                          !parent_still_at(pending.path, pending.parent);
                return changed ? tolvane::Status(tolvane::fail("changed")) : tolvane::Status();
            };
            tolvane::Status placed = place_written_entry(pending.path, [&] {
                return pending.staged->put_in_place(last_check, taken_out, nothing_there);
            });
            // A step that failed because the entry's folder went from its place meanwhile, or the
            // copy beside the entry went with what the user removed there, met the user's edit too.
            if (changed || (!placed && (placed.error() == platform::SysError{ENOENT}.text() ||
                                        !parent_still_at(pending.path, pending.parent)))) {
                stop_at(pending.path);
                break;
            }
            if (!placed) {
                if (pending.wanted.mode == GIT_FILEMODE_LINK && placed.error() == platform::NO_LINKS_HELD_TEXT)
                    return no_links_held(pending.path);
                return write_failure(pending.path, placed.error());
            }
            mark_written(pending.path);
        }
        group.clear();
        return {};
    }

    // The folder holding `path`, reached from the root without following a link, or what stopped
    // the walk there (a missing folder, a link or a file on the way, another failure).
    BeneathResult parent_for_removal(const std::string& path, platform::Fd& parent) {
        const std::vector<std::string_view> parts = path_components(path);
        platform::Fd held(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
        if (held.get() < 0) return BeneathResult{BeneathOutcome::Failed, errno, platform::SysError{errno}.text()};
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            const std::string name(parts[i]);
            const int fd = ::openat(held.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                const int error = errno;
                struct stat st {};
                if (error == ENOENT) return BeneathResult{BeneathOutcome::Missing, error};
                if ((error == ENOTDIR || error == ELOOP) &&
                    ::fstatat(held.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                    return BeneathResult{S_ISLNK(st.st_mode) ? BeneathOutcome::ParentIsLink
                                                             : BeneathOutcome::ParentNotFolder,
                                         error};
                return BeneathResult{BeneathOutcome::Failed, error, platform::SysError{error}.text()};
            }
            held = platform::Fd(fd);
        }
        parent = std::move(held);
        return BeneathResult{BeneathOutcome::Done};
    }

    // Whether the folder `parent_for_removal` reaches for `path` now is still `parent`.
    bool removal_parent_still_at(const std::string& path, const platform::Fd& parent) {
        platform::Fd now;
        if (!parent_for_removal(path, now).ok()) return false;
        struct stat here {}, held {};
        return ::fstat(now.get(), &here) == 0 && ::fstat(parent.get(), &held) == 0 && here.st_dev == held.st_dev &&
               here.st_ino == held.st_ino;
    }

    // The removal of one deleted path, after checking it again: the entry is moved aside, checked
    // there against the record, and only then removed (`platform::take_away`), so an edit made at
    // any moment after the check goes back under its name and stops the write (`changed`).
    BeneathResult remove_checked(const std::string& path, bool& changed) {
        if (!is_safe_tree_path(path)) return BeneathResult{BeneathOutcome::RefusedPath};
        platform::Fd parent;
        if (BeneathResult reached = parent_for_removal(path, parent); !reached.ok()) return reached;
        const std::string name = last_name(path);
        // Gone already is what the removal wants; anything else must be what the check saw.
        struct stat st {};
        const EntryType now = entry_type_at(parent.get(), name, st);
        if (now == EntryType::missing) return BeneathResult{BeneathOutcome::Missing, ENOENT};
        if (now == EntryType::folder) return BeneathResult{BeneathOutcome::FinalIsFolder, EISDIR};
        const auto seen = seen_.find(path);
        if (seen == seen_.end() || !still_as_seen(hasher_, parent.get(), name, path, seen->second)) {
            changed = true;
            return BeneathResult{BeneathOutcome::Changed};
        }
        // Its folder is reached from the top once more, as the removal reached it: one renamed
        // away since the last check took the entry along, and the removal would take it from the
        // folder's new place.
        const auto taken_out = [&](const platform::Fd& dir, const std::string& at) -> tolvane::Status {
            if (still_as_seen(hasher_, dir.get(), at, path, seen->second, true) &&
                removal_parent_still_at(path, parent) && !held_for_writing(dir, at, path))
                return {};
            return tolvane::fail("changed");
        };
        // Listed only under another spelling (renamed in case alone since the check, on a folder
        // that folds case): the user's rename, which a removal by this spelling would undo. A path
        // that folds with another of the write's own is removed by its listing (`remove`).
        const auto respelled = [] { return tolvane::Status(tolvane::fail("changed")); };
        const platform::TakenAway taken = platform::take_away(stage_, parent, name, taken_out, respelled);
        switch (taken.outcome) {
            case platform::TakenAway::Outcome::removed: return BeneathResult{BeneathOutcome::Done};
            case platform::TakenAway::Outcome::missing: return BeneathResult{BeneathOutcome::Missing, ENOENT};
            case platform::TakenAway::Outcome::folder: return BeneathResult{BeneathOutcome::FinalIsFolder, EISDIR};
            case platform::TakenAway::Outcome::changed:
                changed = true;
                return BeneathResult{BeneathOutcome::Changed};
            case platform::TakenAway::Outcome::failed: break;
        }
        return BeneathResult{BeneathOutcome::Failed, taken.error, platform::SysError{taken.error}.text()};
    }

    tolvane::Status remove_one(const std::string& path, bool& changed) {
        const std::filesystem::path& folder = target_.root;
        tolvane::Status told;
        const BeneathResult removal = remove_deleted_path(folder, path, [&] {
            BeneathResult removed = remove_checked(path, changed);
            if (removed.ok() && target_.before_placing) told = target_.before_placing({PlacedEntry{path, true}});
            return removed;
        });
        const std::string failed = "Failed to remove " + path + " on " + std::string(target_.during) + ": ";
        if (!told) return tolvane::fail(failed + told.error());
        switch (removal.outcome) {
            case BeneathOutcome::Done:
            case BeneathOutcome::Missing:
            case BeneathOutcome::ParentIsLink:
            case BeneathOutcome::ParentNotFolder:
            case BeneathOutcome::FinalIsFolder:
            case BeneathOutcome::Changed: return {};
            case BeneathOutcome::RefusedPath:
                return tolvane::fail(failed + "the path is not one Tolvane writes into your folder");
            case BeneathOutcome::FinalIsLink:
            case BeneathOutcome::Failed: break;
        }
        if (deletion_settled_by_a_structural_change(folder / path)) return {};
        return tolvane::fail(failed +
                             (removal.error.empty() ? platform::SysError{removal.error_number}.text() : removal.error));
    }

    // Takes away the folder `name` in `dir` when everything below it is an empty folder.
    static bool remove_empty_folders(int dir, const std::string& name, int depth = 0) {
        constexpr int DEEPEST = 256;
        if (depth > DEEPEST) return false;
        const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return errno == ENOENT;
        platform::Fd folder(fd);
        auto names = platform::list_names(folder);
        if (!names) return false;
        for (const std::string& child : *names)
            if (!remove_empty_folders(fd, child, depth + 1)) return false;
        return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
    }

    // What the check saw at `path`; for a path that took over another spelling's entry, that
    // entry's record.
    const SeenEntry* seen_of(const std::string& path) const {
        const auto taken = taken_over_.find(path);
        const auto found = seen_.find(taken == taken_over_.end() ? path : taken->second);
        return found == seen_.end() ? nullptr : &found->second;
    }

    // The entry the check saw is already the one `wanted` names.
    bool already_holds(const SeenEntry& seen, const HeldEntry& wanted) const {
        if (seen.content.empty() || seen.content != libgit::hex(wanted.id)) return false;
        if (wanted.mode == GIT_FILEMODE_LINK) return seen.kind == SeenEntry::Kind::link;
        if (seen.kind != SeenEntry::Kind::file) return false;
        return ((seen.mode & S_IXUSR) != 0) == (wanted.mode == GIT_FILEMODE_BLOB_EXECUTABLE);
    }

    void mark_written(const std::string& path) {
        done_.insert(path);
        outcome.written.push_back(path);
    }

    git_repository* repo_;
    git_tree* tree_;
    const FolderSeen& seen_;
    const TreeWriteTarget& target_;
    ContentHasher hasher_;
    platform::WriteStage stage_;
    platform::Fd root_;
    std::set<std::string> done_;
    std::map<std::string, std::string> taken_over_;  // path -> the listed spelling whose entry it took
    // A folder of the tree -> the folder's spelling of it, for one that kept that spelling.
    std::map<std::string, std::string> folder_spelling_;
    Listings listings_;  // for the removals of paths that fold together (nothing renames meanwhile)
    std::set<std::string> folder_taken_;
    std::vector<std::string> deferred_;
    bool links_not_held_ = false;

public:
    bool links_not_held() const { return links_not_held_; }
};

// Runs one home write with its retries and reports it; its final result.
tolvane::Status home_write(const std::filesystem::path& folder, const std::vector<std::string>& paths,
                           const std::function<tolvane::Status()>& write) {
    HomeWriteOutcome outcome = retry_home_write(write);
    report_home_write(SAVE_WRITE_OPERATION, folder, outcome.result, paths, outcome.attempts,
                      outcome.last_transient_error);
    return std::move(outcome.result);
}

void report_home_write_to_telemetry(std::string_view operation, const std::filesystem::path& folder,
                                    const tolvane::Status& result, const std::vector<std::string>& paths,
                                    std::uint32_t attempts, const std::optional<std::string>& last_transient_error) {
    if (result.ok()) {
        if (last_transient_error)
            fs_telemetry::report_workspace_fs_recovered(operation, folder, attempts, *last_transient_error);
        return;
    }
    const std::string& error = result.error();
    if (fs_telemetry::classify_errno(error) == "other") return;
    std::string_view outcome = "failed";
    if (references::detect_cloud_kind(folder)) {
        try {
            if (write_would_be_blocked(folder, paths)) outcome = "readonly_dir";
        } catch (const std::exception& e) {
            logging::write(logging::Level::warn, FOLDER_WRITE_LOG_TARGET,
                           std::string("The write-outcome probe failed: ") + logging::outside_value(e.what()));
        }
    }
    fs_telemetry::report_workspace_fs_outcome(operation, folder, error, outcome);
    home_writability::scan::forget(folder);
}

}  // namespace

tolvane::Hook<RemoveDeletedPath> remove_deleted_path(
    [](const std::filesystem::path&, std::string_view, const Removal& remove) { return remove(); });

tolvane::Hook<tolvane::Status(std::string_view, const std::function<tolvane::Status()>&)> place_written_entry(
    [](std::string_view, const std::function<tolvane::Status()>& place) { return place(); });

tolvane::Hook<std::size_t()> most_scan_parts([] { return MOST_SCAN_PARTS; });

tolvane::Hook<void(std::chrono::milliseconds)> home_write_sleep(
    [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); });

tolvane::Hook<void(std::string_view, const std::filesystem::path&, const tolvane::Status&,
                   const std::vector<std::string>&, std::uint32_t, const std::optional<std::string>&)>
    report_home_write(report_home_write_to_telemetry);

tolvane::Result<FolderScan> scan_against_trees(git_repository* repo, const std::filesystem::path& root,
                                               const std::string& from, const std::string& to,
                                               const TreeDelta& delta) {
    auto from_tree = tree_of(repo, from);
    if (!from_tree) return tolvane::fail(from_tree.error());
    auto to_tree = tree_of(repo, to);
    if (!to_tree) return tolvane::fail(to_tree.error());
    // What a killed write staged here goes first; what stays is passed over.
    std::set<std::string> journaled;
    for (const std::filesystem::path& name : checkpoint::sweep_staging_journals(repo)) {
        const std::filesystem::path relative = name.lexically_relative(root);
        if (!relative.empty() && *relative.begin() != "..") journaled.insert(relative.generic_string());
    }
    BeneathWalker walker(open_root(root), paths_per_folder(delta.paths()));
    if (!walker.opened())
        return tolvane::fail("Couldn't open your folder to check it before writing: " +
                             platform::SysError{errno}.text());
    // The delta's ends stand for the trees only when it was made between these very commits.
    const bool ends_hold = !delta.from.empty() && delta.from == from && delta.to == to;
    FolderComparison comparison(repo, root, from_tree->get(), to_tree->get(), ends_hold ? &delta.ends : nullptr,
                                std::move(journaled));
    // Paths that fold together are looked up in their folders' listings: on a folder that does not
    // tell upper from lower case one of them may reach the other's entry.
    std::set<std::string> together = folding_together(delta);
    const std::set<std::string_view> deleted(delta.deleted.begin(), delta.deleted.end());
    // So are the changed paths the merge keeps another spelling of beside them (a session that
    // brought back the old name of its case-only rename): written, one would take the other's
    // entry over, and the folder would no longer list the merge's other file.
    OtherSpellings spellings(repo, to_tree->get());
    for (const std::string& path : delta.changed)
        if (!together.count(path) && spellings.held_beside(path, deleted)) together.insert(path);
    const platform::Fd spelling_root = together.empty() ? platform::Fd() : open_root(root);
    FolderScan scan;
    if (spelling_root.get() >= 0) scan.one_name = changed_paths_of_one_name(spelling_root.get(), delta, together);
    std::set<std::string> claimed;  // listed entries a changed path reaches under its spelling
    Listings listings;
    platform::Fd two_names_root;  // opened for the first differing changed path
    const std::vector<std::string_view> paths = delta.paths();
    // Many paths: their first looks (the open, status and read of each file) are shared out among
    // threads; the comparison below then takes each path's answer in the delta's order.
    std::vector<bool> probe_wanted(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i)
        probe_wanted[i] = together.empty() || !together.count(std::string(paths[i]));
    const std::vector<Probed> probes = probe_in_parts(root, paths, probe_wanted);
    for (std::size_t at = 0; at < paths.size(); ++at) {
        const std::string_view view = paths[at];
        std::string path(view);
        if (together.count(path)) {
            const Spelled spelled = spelled_in(spelling_root.get(), path, listings);
            if (spelled.kind == Spelled::Kind::unknown) {
                scan.differing.push_back(std::move(path));
                continue;
            }
            if (spelled.kind == Spelled::Kind::alias) {
                // A changed path that reaches another path's entry may take it over only from a
                // path the tree deletes (a case-only rename), and only one may.
                const bool changed = !deleted.count(view);
                if (changed && (!deleted.count(spelled.path) || !claimed.insert(spelled.path).second)) {
                    // The other spelling stays in the merge (the session may change it too): the
                    // folder would take the two for one file.
                    if (!deleted.count(spelled.path) && held_at(to_tree->get(), spelled.path))
                        scan.two_names.push_back({path, spelled.path});
                    scan.differing.push_back(std::move(path));
                    continue;
                }
                SeenEntry alias;
                alias.alias = spelled.path;
                alias.folds_with_others = true;
                scan.seen.emplace(std::move(path), std::move(alias));
                continue;
            }
        }
        if (auto seen = comparison.matches(walker, path, probes.empty() ? nullptr : &probes[at])) {
            seen->folds_with_others = together.count(path) > 0;
            scan.seen.emplace_hint(scan.seen.end(), std::move(path), std::move(*seen));
            continue;
        }
        // Rare, so looked into only here: the folder's file under a name the tree holds beside it.
        if (!deleted.count(view)) {
            if (two_names_root.get() < 0) two_names_root = open_root(root);
            if (auto listed = held_under_another_name(two_names_root.get(), to_tree->get(), path, listings))
                scan.two_names.push_back({path, std::move(*listed)});
        }
        scan.differing.push_back(std::move(path));
    }
    return scan;
}

tolvane::Result<FolderSeen> check_folder_before_write(const tolvane_git::ProjectGit& git,
                                                      const std::filesystem::path& worktree, std::string_view name,
                                                      const std::string& base, const std::string& merge_commit,
                                                      const TreeDelta& delta) {
    std::vector<std::string> unsafe;
    for (const std::string_view path : delta.paths())
        if (!is_safe_tree_path(path)) unsafe.emplace_back(path);
    if (!unsafe.empty()) {
        log_refused_paths(name, "that Tolvane won't write into the folder", unsafe);
        return tolvane::fail(unsafe_path_refusal(name, unsafe.front()));
    }

    const std::vector<std::string> grown = grown_in_session(worktree, delta);
    if (!grown.empty()) {
        log_refused_paths(name, "grew to 10 MB or more in the session", grown);
        return tolvane::fail(grown_file_refusal(name, grown.front()));
    }

    auto repo = checkpoint::open_repo(git.gitdir, git.worktree.string());
    if (!repo) return tolvane::fail(refusal_head(name) + repo.error());
    auto scan = scan_against_trees(repo->get(), git.worktree, base, merge_commit, delta);
    if (!scan) return tolvane::fail(refusal_head(name) + scan.error());
    if (!scan->two_names.empty()) {
        std::vector<std::string> paths;
        std::set<std::string_view> paired;
        for (const OneFileTwoNames& pair : scan->two_names) {
            paths.push_back(pair.path + " (the folder's " + pair.listed + ")");
            paired.insert(pair.path);
        }
        log_refused_paths(name, "that the folder holds under another name the merge holds too", paths);
        std::vector<std::string> others;
        for (const std::string& path : scan->differing)
            if (!paired.count(path)) others.push_back(path);
        if (!others.empty())
            log_refused_paths(name, "that the folder holds and no snapshot or commit does", others);
        return tolvane::fail(two_names_refusal(name, scan->two_names, others));
    }
    if (!scan->one_name.empty()) {
        std::vector<std::string> paths;
        std::set<std::string_view> paired;
        for (const auto& [first, second] : scan->one_name) {
            paths.push_back(first + " and " + second);
            paired.insert(first);
            paired.insert(second);
        }
        log_refused_paths(name, "of the session that the folder would take for one file", paths);
        std::vector<std::string> others;
        for (const std::string& path : scan->differing)
            if (!paired.count(path)) others.push_back(path);
        if (!others.empty()) log_refused_paths(name, "that the folder holds and no snapshot or commit does", others);
        return tolvane::fail(one_name_refusal(name, scan->one_name, others));
    }
    if (!scan->differing.empty()) {
        log_refused_paths(name, "that the folder holds and no snapshot or commit does", scan->differing);
        return tolvane::fail(no_copy_refusal(name, scan->differing));
    }
    return std::move(scan->seen);
}

tolvane::Result<std::vector<OneFileTwoNames>> one_file_two_names(const tolvane_git::ProjectGit& git,
                                                                 const std::string& from, const std::string& to,
                                                                 const std::vector<std::string>& paths) {
    std::vector<OneFileTwoNames> pairs;
    if (paths.empty()) return pairs;
    auto repo = checkpoint::open_repo(git.gitdir, git.worktree.string());
    if (!repo) return tolvane::fail(repo.error());
    auto from_tree = tree_of(repo->get(), from);
    if (!from_tree) return tolvane::fail(from_tree.error());
    auto to_tree = tree_of(repo->get(), to);
    if (!to_tree) return tolvane::fail(to_tree.error());
    const platform::Fd root = open_root(git.worktree);
    Listings listings;
    for (const std::string& path : paths) {
        // A path `from` holds is one the folder's snapshot found under that very spelling.
        if (held_at(from_tree->get(), path)) continue;
        if (auto listed = held_under_another_name(root.get(), to_tree->get(), path, listings))
            pairs.push_back({path, std::move(*listed)});
    }
    return pairs;
}

std::string one_file_two_names_text(const std::vector<OneFileTwoNames>& pairs) {
    if (pairs.empty()) return {};
    std::string text = "the session's " + libgit::path_text(pairs.front().path) + " and your " +
                       libgit::path_text(pairs.front().listed) +
                       " are one file in your folder, which doesn't tell upper from lower case";
    if (pairs.size() > 1)
        text += ", and so are " + std::to_string(pairs.size() - 1) + (pairs.size() == 2 ? " other pair" : " other pairs");
    return text;
}

FolderWriteOutcome write_tree_delta(git_repository* repo, const std::string& to, const TreeDelta& delta,
                                    const FolderSeen& seen, const TreeWriteTarget& target) {
    FolderWriteOutcome unopened;
    auto tree = tree_of(repo, to);
    if (!tree) {
        unopened.result = tolvane::fail(tree.error());
        return unopened;
    }
    auto root = platform::open_folder(target.root);
    if (!root) {
        unopened.result = tolvane::fail("Couldn't open " + libgit::path_text(target.root.native()) + ": " +
                                        root.error().text());
        return unopened;
    }
    TreeWriter writer(repo, tree->get(), seen, target, std::move(*root));
    // One unit of work: the Save retries and reports it as a home write.
    const auto unit = [&](const std::vector<std::string>& paths, const std::function<tolvane::Status()>& write) {
        return target.report ? home_write(target.root, paths, write) : write();
    };
    tolvane::Status result;
    for (std::size_t begin = 0; begin < delta.changed.size() && result && !writer.stopped();
         begin += PATHS_PER_HOME_WRITE) {
        const std::size_t end = std::min(delta.changed.size(), begin + PATHS_PER_HOME_WRITE);
        const std::vector<std::string> batch(delta.changed.begin() + std::ptrdiff_t(begin),
                                             delta.changed.begin() + std::ptrdiff_t(end));
        result = unit(batch, [&] { return writer.write_changed(batch); });
    }
    for (std::size_t i = 0; i < delta.deleted.size() && result && !writer.stopped(); ++i) {
        if (i % STAGED_AT_ONCE == 0) writer.reserve_removals(delta.deleted, i);
        result = unit({delta.deleted[i]}, [&] { return writer.remove(delta.deleted[i]); });
    }
    if (result && !writer.stopped() && !writer.deferred().empty()) {
        const std::vector<std::string> deferred = writer.deferred();
        result = unit(deferred, [&] { return writer.write_deferred(); });
    }
    if (writer.stopped()) writer.list_the_rest_changed(delta);
    if (!result && writer.links_not_held())
        for (const std::string& path : delta.changed)
            if (const auto held = held_at(tree->get(), path); held && held->mode == GIT_FILEMODE_LINK)
                writer.outcome.links_not_held.push_back(path);
    writer.outcome.result = std::move(result);
    return std::move(writer.outcome);
}

FolderWriteOutcome apply_tree_delta_to_home(const tolvane_git::ProjectGit& git, const std::string& merge_commit,
                                            const TreeDelta& delta, const FolderSeen& seen) {
    auto repo = checkpoint::open_repo(git.gitdir, git.worktree.string());
    if (!repo) {
        FolderWriteOutcome unopened;
        unopened.result = tolvane::fail(repo.error());
        return unopened;
    }
    const TreeWriteTarget target{git.worktree, git.gitdir / checkpoint::SAVE_STAGING, "Save", true};
    return write_tree_delta(repo->get(), merge_commit, delta, seen, target);
}

HomeWriteOutcome retry_home_write(const std::function<tolvane::Status()>& write) {
    auto retried = fs_telemetry::retry_transient(
        HOME_WRITE_ATTEMPTS, [&] { return write(); }, fs_telemetry::is_transient,
        [](std::chrono::milliseconds pause) { home_write_sleep(pause); });
    return HomeWriteOutcome{std::move(retried.result), retried.attempts, std::move(retried.previous_error)};
}

bool write_would_be_blocked(const std::filesystem::path& folder, const std::vector<std::string>& paths) {
    return !home_writability::blocked_writes(folder, paths).empty();
}

}  // namespace sessions
