// The reconcile's comparison in parts: the work tree's top level (and a folder holding more than a
// part's share of the index, one level down) split into groups of about equal index-entry counts,
// each compared by libgit2 with its names as literal paths, the records merged back in path order.
#include "checkpoint/snapshot_compare.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <git2/sys/diff.h>
#include <git2/sys/repository.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "checkpoint/index_ahead.h"
#include "checkpoint/snapshot.h"
#include "libgit/libgit.h"
#include "platform/dirfd.h"
#include "platform/folder_trail.h"
#include "platform/limits.h"

namespace checkpoint {

tolvane::Hook<void(std::string_view path)> on_compare_path([](std::string_view) {});
tolvane::Hook<void(const std::vector<std::string>& paths)> on_narrowed_compare([](const std::vector<std::string>&) {});

namespace {

// At most this many parts, however many threads the machine has: the whole comparison takes a
// few milliseconds, and every part costs a thread's start and a repository handle.
constexpr std::size_t MOST_PARTS = 8;

// At most this many threads look at the files' status before libgit2 compares.
constexpr std::size_t MOST_LOOKING = 16;

constexpr unsigned COMPARE_FLAGS = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_INCLUDE_IGNORED;

// How many files libgit2 read and hashed to compare them (their recorded status did not settle it).
std::size_t files_hashed(const git_diff* diff) {
    git_diff_perfdata perf = GIT_DIFF_PERFDATA_INIT;
    return git_diff_get_perfdata(&perf, diff) == 0 ? perf.oid_calculations : 0;
}

std::vector<WorkTreeDelta> records_of(git_diff* diff) {
    std::vector<WorkTreeDelta> out;
    const std::size_t n = git_diff_num_deltas(diff);
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff, i);
        if (!delta) continue;
        const char* path = delta->new_file.path ? delta->new_file.path : delta->old_file.path;
        if (!path) continue;
        out.push_back(WorkTreeDelta{static_cast<std::uint32_t>(delta->status), path, delta->old_file.mode,
                                    delta->new_file.mode});
    }
    return out;
}

// `.git` in any case: a name libgit2's walk of the work tree passes over.
bool is_dot_git_like(std::string_view name) {
    if (name.size() != 4 || name[0] != '.') return false;
    return (name[1] | 0x20) == 'g' && (name[2] | 0x20) == 'i' && (name[3] | 0x20) == 't';
}

// Whether libgit2 comes to `path` (work-tree-relative) when given the literal `paths` (all of the
// tree when none): it lies at or below one of them, or one of them lies below it.
bool within_paths(std::string_view path, const std::vector<std::string>& paths) {
    if (paths.empty()) return true;
    const auto below = [](std::string_view inner, std::string_view outer) {
        return inner.starts_with(outer) && (inner.size() == outer.size() || inner[outer.size()] == '/');
    };
    return std::any_of(paths.begin(), paths.end(),
                       [&](const std::string& given) { return below(path, given) || below(given, path); });
}

// The first of the `quiet` folders (ones libgit2 told it came to, then told nothing below) that holds
// a file, link or folder within `paths` though the comparison answered no record for the folder as
// a whole, and that the index holds no submodule link for: libgit2 passed it over as one it could
// not open, and what it holds is neither compared nor, new, seen at all. With plenty of
// descriptors such a folder holds nothing git records. The
// failure names the system's text for a want of descriptors: libgit2 could not open a folder this
// look can, or this look could not open it either for want of one. A folder gone, or one that
// cannot be read by anyone, is as libgit2 answered it.
//
// An entry whose status changed after `began` (the comparison's start) may have come after libgit2
// listed its folder: something at work in the folder makes a folder and fills it. It tells nothing
// of what libgit2 could open, and is left to the next comparison as any file changed while this
// one ran. Counted as passed over, a folder filled that way on every try would fail the snapshot.
std::optional<std::string> unlisted_folder(const std::string& worktree, git_index* index, const std::vector<std::string>& quiet,
                                           const std::vector<WorkTreeDelta>& deltas, const std::vector<std::string>& paths,
                                           std::chrono::system_clock::time_point began) {
    const auto since = began.time_since_epoch();
    const auto began_s = std::chrono::duration_cast<std::chrono::seconds>(since);
    const std::int64_t began_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since - began_s).count();
    const auto changed_since_began = [&](const platform::EntryStatus& st) {
        return st.changed_s > began_s.count() || (st.changed_s == began_s.count() && st.changed_ns > began_ns);
    };
    if (quiet.empty()) return std::nullopt;
    std::unordered_set<std::string_view> answered;
    for (const WorkTreeDelta& delta : deltas)
        if (!delta.path.empty() && delta.path.back() == '/') answered.insert(delta.path);
    for (const std::string& folder : quiet) {
        if (answered.count(folder)) continue;
        const git_index_entry* own = git_index_get_bypath(index, folder.substr(0, folder.size() - 1).c_str(), 0);
        if (own && own->mode == GIT_FILEMODE_COMMIT) continue;
        auto opened = platform::open_folder(worktree + "/" + folder);
        if (!opened) {
            if (platform::is_descriptor_shortage(opened.error().code)) return folder;
            continue;
        }
        auto listed = platform::list_entries(*opened);
        if (!listed) {
            if (platform::is_descriptor_shortage(listed.error().code)) return folder;
            continue;
        }
        for (const platform::ListedEntry& entry : *listed) {
            if (is_dot_git_like(entry.name)) continue;
            auto st = platform::status_at(*opened, entry.name);
            if (!st) continue;
            if (!st->is_regular() && !st->is_link() && !st->is_folder()) continue;
            if (changed_since_began(*st)) continue;
            if (within_paths(folder + entry.name, paths)) return folder;
        }
    }
    return std::nullopt;
}

// One libgit2 comparison, of the whole tree or (`paths` not empty) of those literal paths and
// everything below them; the files it hashed are added to `hashed`. Fails (`UNLISTED_FOLDER`) when
// libgit2 passed over a folder that holds files (`unlisted_folder`).
tolvane::Result<std::vector<WorkTreeDelta>> compare(git_repository* repo, git_index* index,
                                                    const std::vector<std::string>& paths, std::size_t& hashed,
                                                    CompareFailure* failed = nullptr) {
    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    options.flags = COMPARE_FLAGS;
    // libgit2 tells each path before it looks at it, so the last one told is where a failure came.
    // The hook is a seam for tests; unset, a call per path would only take its lock and copy its
    // body, which every part's thread does at once, so whether it is set is asked once.
    struct Reached {
        std::string path;
        bool hooked = false;
        // The last folder told and nothing below it yet, and the folders told with nothing below.
        std::string folder;
        std::vector<std::string> quiet;
    } reached;
    reached.hooked = on_compare_path.is_set();
    options.payload = &reached;
    options.progress_cb = [](const git_diff*, const char* old_path, const char* new_path, void* payload) {
        const char* path = new_path ? new_path : old_path;
        if (!path) return 0;
        auto& at = *static_cast<Reached*>(payload);
        at.path = path;
        const std::string_view told = path;
        if (!at.folder.empty() && !told.starts_with(at.folder)) at.quiet.push_back(std::move(at.folder));
        at.folder.clear();
        if (told.ends_with('/')) at.folder = told;
        if (at.hooked) on_compare_path(path);
        return 0;
    };
    // An index that distrusts file modes (the folder's file system keeps none) makes a mode alone
    // no change, as git's core.filemode off does: the work tree's mode takes the entry's bits.
    if (git_index_caps(index) & GIT_INDEX_CAPABILITY_NO_FILEMODE) options.flags |= GIT_DIFF_IGNORE_FILEMODE;
    std::vector<char*> specs;
    if (!paths.empty()) {
        options.flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
        for (const std::string& path : paths) specs.push_back(const_cast<char*>(path.c_str()));
        options.pathspec = git_strarray{specs.data(), specs.size()};
    }
    git_diff* raw = nullptr;
    const auto began = std::chrono::system_clock::now();
    if (int rc = git_diff_index_to_workdir(&raw, repo, index, &options); rc < 0) {
        const libgit::Error error = libgit::error(rc);
        if (failed) *failed = CompareFailure{error.code, error.klass, error.message, std::move(reached.path)};
        return tolvane::fail(error.text());
    }
    const libgit::Diff diff(raw);
    hashed += files_hashed(diff.get());
    auto records = records_of(diff.get());
    if (!reached.folder.empty()) reached.quiet.push_back(std::move(reached.folder));
    std::string worktree = git_repository_workdir(repo) ? git_repository_workdir(repo) : "";
    while (worktree.size() > 1 && worktree.back() == '/') worktree.pop_back();
    if (auto folder = worktree.empty() ? std::nullopt : unlisted_folder(worktree, index, reached.quiet, records, paths, began)) {
        const std::string text = fmt::format("{}'{}': {}", UNLISTED_FOLDER, *folder, std::strerror(EMFILE));
        if (failed) *failed = CompareFailure{GIT_ERROR, GIT_ERROR_OS, text, *folder};
        return tolvane::fail(text);
    }
    return records;
}

// A name of the top level, or of one folder below it: its path and how many index entries lie
// at or below it.
struct Key {
    std::string path;
    std::size_t entries = 0;
};

// Whether libgit2 matches a part's path `name` (one name, no `/`) as the literal bytes it is. A
// part's paths limit which files libgit2 reads, byte for byte, but the records it answers for a
// whole folder (an ignored one, a repository of its own, a submodule link) pass through its
// pattern reader as well, which drops a name that starts a comment, reads `!` as "not", takes the
// escape character out, stops at a line's end, trims spaces at the end and takes wildcards as
// patterns: such a folder would go missing from the merged answer.
bool literal_to_libgit2(std::string_view name) {
    if (name.empty() || name.front() == '#' || name.front() == '!' || name.back() == ' ') return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f || c == '*' || c == '?' || c == '[' || c == ']' || c == '\\';
    });
}

// The names directly in `folder` (work-tree-relative, "" for the top, else ending in `/`): those
// on disk (none named `.git`, which libgit2 never lists) and those the index holds entries
// under, so a deleted one is compared too. None when the folder cannot be read or holds a name
// libgit2 would not take literally (the folder is then compared whole, or the tree in one piece).
std::optional<std::vector<Key>> names_in(const std::string& worktree, git_index* index, const std::string& folder) {
    std::vector<Key> out;
    std::unordered_map<std::string, std::size_t> at;  // a name's place in `out`
    const auto key_of = [&](std::string name) -> Key& {
        auto [place, added] = at.try_emplace(std::move(name), out.size());
        if (added) out.push_back(Key{place->first, 0});
        return out[place->second];
    };
    std::size_t pos = 0;
    if (folder.empty() || git_index_find_prefix(&pos, index, folder.c_str()) == 0) {
        // The index is sorted, so the entries under one name mostly sit together.
        const std::size_t n = git_index_entrycount(index);
        for (Key* last = nullptr; pos < n; ++pos) {
            const git_index_entry* e = git_index_get_byindex(index, pos);
            if (!e) continue;
            const std::string_view path = e->path;
            if (!path.starts_with(folder)) break;
            const std::string_view name = path.substr(0, path.find('/', folder.size()));
            if (!last || last->path != name) last = &key_of(std::string(name));
            ++last->entries;
        }
    }
    DIR* dir = ::opendir((worktree + "/" + folder).c_str());
    if (!dir) return std::nullopt;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != ".." && name != ".git") key_of(folder + std::string(name));
    }
    ::closedir(dir);
    for (const Key& key : out)
        if (!literal_to_libgit2(std::string_view(key.path).substr(folder.size()))) return std::nullopt;
    return out;
}

// A folder that may be compared child by child: a real folder (no link) with no `.git` entry,
// not ignored, which libgit2 enters the same way whether its children are named or not. An
// ignored folder libgit2 enters only for the index entries in it: a part holding only its new
// names would have libgit2 answer it as one ignored folder outside the part's paths, and drop them.
bool splittable(git_repository* repo, const std::string& worktree, const std::string& path) {
    struct stat st {};
    if (::lstat((worktree + "/" + path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (::lstat((worktree + "/" + path + "/.git").c_str(), &st) == 0) return false;
    int ignored = 1;
    return git_ignore_path_is_ignored(&ignored, repo, (path + "/").c_str()) == 0 && !ignored;
}

// The groups of literal paths, one per part, of about equal index-entry counts (the largest
// first, each to the lightest group). None when the top level cannot be read.
std::optional<std::vector<std::vector<std::string>>> partition(git_repository* repo, const std::string& worktree,
                                                                git_index* index, std::size_t parts) {
    auto top = names_in(worktree, index, "");
    if (!top) return std::nullopt;
    const std::size_t share = git_index_entrycount(index) / parts;
    std::vector<Key> keys;
    for (Key& key : *top) {
        std::optional<std::vector<Key>> children;
        if (parts > 1 && key.entries > share && splittable(repo, worktree, key.path))
            children = names_in(worktree, index, key.path + "/");
        if (children && !children->empty())
            keys.insert(keys.end(), std::make_move_iterator(children->begin()), std::make_move_iterator(children->end()));
        else
            keys.push_back(std::move(key));
    }
    std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.entries > b.entries; });
    std::vector<std::vector<std::string>> groups(std::min(parts, keys.size()));
    std::vector<std::size_t> load(groups.size(), 0);
    for (Key& key : keys) {
        const std::size_t lightest = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
        load[lightest] += std::max<std::size_t>(key.entries, 1);
        groups[lightest].push_back(std::move(key.path));
    }
    return groups;
}

// The index entries libgit2 reads from a handle's own index during a comparison, whatever index the
// comparison is given: the attribute files (their rules decide how a file is read for hashing)
// and the links to submodules (whose state is looked up there).
std::vector<HeldEntry> entries_read_through_the_handle(git_index* index) {
    std::vector<HeldEntry> out;
    const std::size_t n = git_index_entrycount(index);
    for (std::size_t i = 0; i < n; ++i) {
        const git_index_entry* e = git_index_get_byindex(index, i);
        if (!e) continue;
        const std::string_view path = e->path;
        const bool attributes = path == ".gitattributes" || path.ends_with("/.gitattributes");
        if (attributes || e->mode == GIT_FILEMODE_COMMIT) out.push_back(HeldEntry{*e, e->path});
    }
    return out;
}

struct PartOutcome {
    std::vector<WorkTreeDelta> deltas;
    std::size_t hashed = 0;
    std::optional<std::string> failure;
};

// One part on a repository handle of its own (the same repository, work tree and in-memory rules)
// with the caller's index, which every part only reads. The handle's own index, which libgit2
// would otherwise read from the file in full, holds only the entries it is read for. libgit2's
// errors are read on this thread, where they happened.
void compare_on_own_handle(const std::string& gitdir, const std::string& worktree,
                           const std::vector<std::string>& ignore_rules, git_index* index,
                           const std::vector<HeldEntry>& own_entries, const std::vector<std::string>& paths,
                           PartOutcome& out) noexcept {
    try {
        git_repository* raw = nullptr;
        if (int rc = git_repository_open_bare(&raw, gitdir.c_str()); rc < 0) {
            out.failure = libgit::error_text(rc);
            return;
        }
        const libgit::Repository repo(raw);
        if (int rc = git_repository_set_workdir(repo.get(), worktree.c_str(), 0); rc < 0) {
            out.failure = libgit::error_text(rc);
            return;
        }
        for (const std::string& rule : ignore_rules)
            if (int rc = git_ignore_add_rule(repo.get(), rule.c_str()); rc < 0) {
                out.failure = libgit::error_text(rc);
                return;
            }
        git_index* own_raw = nullptr;
        if (int rc = git_index_new(&own_raw); rc < 0) {
            out.failure = libgit::error_text(rc);
            return;
        }
        const libgit::Index own(own_raw);
        for (const HeldEntry& held : own_entries) {
            const git_index_entry entry = held.view();
            if (int rc = git_index_add(own.get(), &entry); rc < 0) {
                out.failure = libgit::error_text(rc);
                return;
            }
        }
        if (int rc = git_repository_set_index(repo.get(), own.get()); rc < 0) {
            out.failure = libgit::error_text(rc);
            return;
        }
        auto compared = compare(repo.get(), index, paths, out.hashed);
        if (!compared.ok()) {
            out.failure = compared.error();
            return;
        }
        out.deltas = std::move(compared).value();
    } catch (const std::exception& e) {
        out.failure = e.what();
    } catch (...) {
        out.failure = "comparison part failed";
    }
}

// How many parts to compare in; 0 for one comparison on the caller's handle.
std::size_t part_count(git_index* index, const CompareSplit& split) {
    const std::size_t entries = git_index_entrycount(index);
    if (entries < split.min_entries) return 0;
    std::size_t most = split.max_parts;
    if (most == 0) most = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, MOST_PARTS);
    const std::size_t by_size = split.entries_per_part ? entries / split.entries_per_part : most;
    const std::size_t parts = std::clamp<std::size_t>(by_size, 1, most);
    // One part is the one comparison with extra work, unless a test asked for parts outright.
    return parts == 1 && split.min_entries > 0 ? 0 : parts;
}

// The narrowing: a look of our own at every file's status, beneath open folders, that settles which
// files libgit2 would certainly find unchanged, so that its comparison is given only the rest as
// literal paths. libgit2 takes a file for unchanged without reading it when its index entry, a
// plain stage-0 entry, holds the file's mode, size, times of content and status change, inode,
// owner and group, and the file's time is older than the index file's (a file changed in the
// second, or the nanosecond, the index was written may still differ). Whatever is not so settled
// goes to libgit2: a changed status, a name the index lacks (untracked or ignored: libgit2 decides),
// an entry the folder lacks, a folder that became something else, conflicts, flagged entries,
// submodule links, a folder holding a `.git` of its own or that cannot be read. Looking is always
// stricter than libgit2 (times with nanoseconds when libgit2 keeps them, the status change time
// whether or not the repository trusts it, the mode's bits whether or not it trusts those): a file
// libgit2 would take for unchanged that the look hands over costs a read, never a wrong answer.
//
// libgit2 given a path deep in the tree still decides about every folder above it as it does in
// the whole comparison only when it enters that folder for the index entries it holds: a folder
// the ignore rules take in, entered for its tracked files alone, would otherwise be answered as one
// ignored folder, dropped as outside the paths, with the untracked path in it. So beside every path
// in a folder below the top goes one index entry of that folder.

// What libgit2 keeps of a file's times: nanoseconds when it is built to.
bool keeps_nanoseconds() { return (git_libgit2_features() & GIT_FEATURE_NSEC) != 0; }

// A setting that changes how libgit2 reads the work tree's status in a way the look does not
// follow: then libgit2 compares the whole tree.
bool settings_the_look_follows(git_repository* repo) {
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repo) < 0) return false;
    const libgit::Config config(raw);
    for (const char* name : {"core.ignorestat", "core.precomposeunicode"}) {
        int value = 0;
        const int rc = git_config_get_bool(&value, config.get(), name);
        if (rc == GIT_ENOTFOUND) continue;
        if (rc < 0 || value) return false;
    }
    return true;
}

// An index file's identity as libgit2 read it, for `read_index_stamped`.
struct IndexRead {
    const git_index* index = nullptr;
    std::string path;
    git_oid checksum{};
    platform::FileStamp file;
};

// The last few reads: a handle lives for one operation and reads its index once, so only the
// operations running at once need theirs. An index freed and another made at its address finds
// a record it never read with, which still holds: the record is believed only while the file is
// untouched since, and so was when the later index read it.
constexpr std::size_t KEPT_READS = 32;
std::mutex reads_mutex;
std::vector<IndexRead> reads;

void remember(IndexRead read) {
    std::lock_guard lock(reads_mutex);
    std::erase_if(reads, [&](const IndexRead& r) { return r.index == read.index; });
    if (reads.size() >= KEPT_READS) reads.erase(reads.begin());
    reads.push_back(std::move(read));
}

std::optional<IndexRead> recalled(const git_index* index) {
    std::lock_guard lock(reads_mutex);
    for (const IndexRead& r : reads)
        if (r.index == index) return r;
    return std::nullopt;
}

// The index file's time when libgit2 read `index`, which it takes files changed at or after for
// possibly changed: known when `read_index_stamped` read it and the file on disk is still the one
// read then, content (the checksum it ends in), size, inode and times of change and status change
// alike (any write, touch or replacement moves the last). The caller holds the index lock, so only
// another program could have written it since.
std::optional<platform::FileStamp> index_file_status(git_index* index) {
    const char* path = git_index_path(index);
    const git_oid* checksum = git_index_checksum(index);
    if (!path || !checksum) return std::nullopt;
    const auto read = recalled(index);
    if (!read || read->path != path || git_oid_cmp(&read->checksum, checksum) != 0 || read->file.modified_s == 0)
        return std::nullopt;
    auto before = platform::file_stamp_of(path);
    if (!before || *before != read->file) return std::nullopt;
    auto tail = platform::read_tail(path, GIT_OID_RAWSZ);
    if (!tail || tail->size() != GIT_OID_RAWSZ || std::memcmp(tail->data(), checksum->id, GIT_OID_RAWSZ) != 0)
        return std::nullopt;
    auto after = platform::file_stamp_of(path);
    if (!after || *after != read->file) return std::nullopt;
    return read->file;
}

// One folder the look has still to see: its work-tree-relative path ("" for the top, else ending
// in `/`) and the range of index entries below it.
struct FolderToLook {
    std::string prefix;
    std::size_t first = 0, last = 0;
};

class Look {
public:
    Look(std::string worktree, std::vector<const git_index_entry*> entries, const platform::FileStamp& index_file,
         bool trust_modes)
        : worktree_(std::move(worktree)), entries_(std::move(entries)), nanoseconds_(keeps_nanoseconds()),
          trust_modes_(trust_modes),
          index_s_(static_cast<std::int32_t>(index_file.modified_s)),
          index_ns_(static_cast<std::uint32_t>(index_file.modified_ns)), hooked_(on_compare_path.is_set()) {}

    // The paths that may differ, or none when the look could not be made (the top unreadable, no
    // thread, no memory): then libgit2 compares the whole tree.
    std::optional<std::vector<std::string>> run(std::size_t threads) {
        auto root = platform::open_folder(worktree_);
        if (!root) return std::nullopt;
        root_ = std::move(root).value();
        queue_.push_back(FolderToLook{"", 0, entries_.size()});
        pending_ = 1;
        std::vector<std::vector<std::string>> found(std::max<std::size_t>(threads, 1));
        {
            std::vector<std::jthread> helpers;
            for (std::size_t i = 1; i < found.size(); ++i) {
                try {
                    helpers.emplace_back([this, &out = found[i]] { work(out); });
                } catch (...) {
                    break;  // fewer helpers: the others and this thread see their folders
                }
            }
            work(found[0]);
        }
        if (failed_) return std::nullopt;
        std::vector<std::string> out;
        for (auto& part : found) out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
        return out;
    }

private:
    void work(std::vector<std::string>& out) noexcept {
        for (;;) {
            FolderToLook folder;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !queue_.empty() || pending_ == 0; });
                if (queue_.empty()) return;
                folder = std::move(queue_.back());
                queue_.pop_back();
            }
            std::vector<FolderToLook> below;
            try {
                look_into(folder, out, below);
            } catch (...) {
                failed_ = true;
                below.clear();
            }
            {
                std::lock_guard lock(mutex_);
                try {
                    for (FolderToLook& next : below) {
                        queue_.push_back(std::move(next));
                        ++pending_;
                    }
                } catch (...) {
                    failed_ = true;  // no memory for the folders below: libgit2 compares the whole tree
                }
                --pending_;
            }
            ready_.notify_all();
        }
    }

    // What the index holds under one name of a folder.
    struct Held {
        std::size_t first = 0, last = 0;  // its entries' range
        const git_index_entry* own = nullptr;  // the entry of the name itself, when it is the only one
        bool below = false;  // entries of a folder of this name
        bool odd = false;    // more than one entry of the name itself, or a file and a folder
        bool seen = false;   // the folder lists the name
    };

    void look_into(const FolderToLook& folder, std::vector<std::string>& out, std::vector<FolderToLook>& below) {
        const std::string& prefix = folder.prefix;
        std::vector<std::string> differing;
        bool unlisted = false;  // a name the index lacks: an untracked or ignored path
        // The whole folder to libgit2 (it cannot be listed, or holds a `.git` of its own).
        const auto whole_folder = [&] {
            out.push_back(prefix.substr(0, prefix.size() - 1));
            below.clear();
        };
        platform::Fd own;
        if (!prefix.empty()) {
            auto opened = platform::open_folder_beneath(root_, prefix.substr(0, prefix.size() - 1));
            if (!opened) return whole_folder();
            own = std::move(opened).value();
        }
        const platform::Fd& dir = prefix.empty() ? root_ : own;
        auto listed = platform::list_entries(dir);
        if (!listed) {
            if (prefix.empty()) {
                failed_ = true;
                return;
            }
            return whole_folder();
        }
        std::unordered_map<std::string_view, Held> held;
        held.reserve(listed->size() + 8);
        std::string_view last_name;
        Held* last = nullptr;
        for (std::size_t i = folder.first; i < folder.last; ++i) {
            const std::string_view rest = std::string_view(entries_[i]->path).substr(prefix.size());
            const std::size_t slash = rest.find('/');
            const std::string_view name = rest.substr(0, slash);
            if (!last || name != last_name) {
                auto [at, added] = held.try_emplace(name, Held{i, i});
                if (!added) at->second.odd = true;  // the name again after others: a file and a folder
                last = &at->second;
                last_name = name;
            }
            last->last = i + 1;
            if (slash == std::string_view::npos) {
                last->odd = last->odd || last->own != nullptr || last->below;
                last->own = entries_[i];
            } else {
                last->odd = last->odd || last->own != nullptr;
                last->below = true;
            }
        }
        for (const platform::ListedEntry& entry : *listed) {
            const std::string& name = entry.name;
            if (is_dot_git_like(name)) {
                // The top's own `.git` is the repository's; elsewhere libgit2 passes it over, and a
                // folder holding one is its to judge as a whole.
                if (!prefix.empty()) return whole_folder();
                if (auto it = held.find(name); it != held.end()) it->second.seen = true;
                if (name != ".git") differing.push_back(name);
                else if (held.count(name)) differing.push_back(name);
                continue;
            }
            if (hooked_) on_compare_path(prefix + name);
            auto it = held.find(name);
            if (it == held.end()) {
                differing.push_back(name);
                unlisted = true;
                continue;
            }
            Held& h = it->second;
            h.seen = true;
            if (h.odd) {
                differing.push_back(name);
                continue;
            }
            if (h.below) {
                if (platform::resolved_kind(dir, entry) == platform::ListedKind::folder)
                    below.push_back(FolderToLook{prefix + name + "/", h.first, h.last});
                else
                    differing.push_back(name);
                continue;
            }
            if (!unchanged(*h.own, dir, entry)) differing.push_back(name);
        }
        for (auto& [name, h] : held)
            if (!h.seen) differing.push_back(std::string(name));
        if (differing.empty()) return;
        for (std::string& name : differing) out.push_back(prefix + name);
        if (!prefix.empty() && unlisted) out.push_back(entries_[folder.first]->path);
    }

    // Whether libgit2 would take the file at `entry` for the one `own` records without reading it.
    bool unchanged(const git_index_entry& own, const platform::Fd& folder, const platform::ListedEntry& entry) const {
        if (GIT_INDEX_ENTRY_STAGE(&own) != 0 || (own.flags & GIT_INDEX_ENTRY_VALID) ||
            (own.flags_extended & GIT_INDEX_ENTRY_EXTENDED_FLAGS))
            return false;
        if (own.mode != GIT_FILEMODE_BLOB && own.mode != GIT_FILEMODE_BLOB_EXECUTABLE && own.mode != GIT_FILEMODE_LINK)
            return false;
        if (entry.kind == platform::ListedKind::folder) return false;
        auto status = platform::status_at(folder, entry.name);
        if (!status) return false;
        std::uint32_t mode = 0;
        if (status->is_regular())
            mode = status->owner_runs() ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
        else if (status->is_link())
            mode = GIT_FILEMODE_LINK;
        else
            return false;
        // An index that distrusts modes has libgit2 keep the entry's bits: the type alone tells.
        if (!trust_modes_) mode = (mode & ~0777u) | (own.mode & 0777u);
        if (mode != own.mode || status->size > UINT32_MAX || static_cast<std::uint32_t>(status->size) != own.file_size)
            return false;
        const auto modified_s = static_cast<std::int32_t>(status->modified_s);
        const auto modified_ns = static_cast<std::uint32_t>(status->modified_ns);
        if (modified_s != own.mtime.seconds || static_cast<std::int32_t>(status->changed_s) != own.ctime.seconds)
            return false;
        if (nanoseconds_ && (modified_ns != own.mtime.nanoseconds ||
                             static_cast<std::uint32_t>(status->changed_ns) != own.ctime.nanoseconds))
            return false;
        if (static_cast<std::uint32_t>(status->inode) != own.ino || status->uid != own.uid || status->gid != own.gid)
            return false;
        // Not older than the index file: changed, it may still hold the recorded status.
        if (nanoseconds_) return index_s_ > modified_s || (index_s_ == modified_s && index_ns_ > modified_ns);
        return index_s_ > modified_s;
    }

    const std::string worktree_;
    const std::vector<const git_index_entry*> entries_;
    const bool nanoseconds_;
    const bool trust_modes_;
    const std::int32_t index_s_;
    const std::uint32_t index_ns_;
    const bool hooked_;
    platform::Fd root_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<FolderToLook> queue_;
    std::size_t pending_ = 0;
    std::atomic<bool> failed_ = false;
};

// How many threads look at the files: a thread's work is mostly the system's reading of each
// file's status, so up to one per hardware thread (at most 16), each with 500 index entries or
// more (a thread's start costs what about 20 status reads do; 5,000 entries looked at on 5
// threads took 6.5 ms, on 10 4.3, on 16 4.3); a test's `max_parts` sets the number.
constexpr std::size_t ENTRIES_PER_LOOKING_THREAD = 500;
std::size_t look_threads(git_index* index, const CompareSplit& split) {
    if (split.max_parts) return split.max_parts;
    const std::size_t most = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, MOST_LOOKING);
    return std::clamp<std::size_t>(git_index_entrycount(index) / ENTRIES_PER_LOOKING_THREAD, 1, most);
}

// The index of the first component of `path` libgit2 would not take literally (npos: none).
std::size_t first_unliteral_component(std::string_view path) {
    std::size_t index = 0;
    for (std::size_t start = 0;; ++index) {
        const std::size_t slash = path.find('/', start);
        if (!literal_to_libgit2(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start)))
            return index;
        if (slash == std::string_view::npos) return std::string_view::npos;
        start = slash + 1;
    }
}

// The paths libgit2 is to compare for the whole comparison's answer, or none when it must compare
// the whole tree: the look could not be made, a path it found lies under a name libgit2 would not
// take literally at the top, or so many paths may differ that the whole comparison in parts is
// the quicker.
std::optional<std::vector<std::string>> narrowed_paths(git_repository* repo, git_index* index, const std::string& worktree,
                                                       std::size_t threads) {
    if (git_index_caps(index) & GIT_INDEX_CAPABILITY_IGNORE_CASE) return std::nullopt;
    if (!settings_the_look_follows(repo)) return std::nullopt;
    const auto index_file = index_file_status(index);
    if (!index_file) return std::nullopt;
    const std::size_t n = git_index_entrycount(index);
    std::vector<const git_index_entry*> entries;
    entries.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (const git_index_entry* e = git_index_get_byindex(index, i)) entries.push_back(e);
    // The look walks names in the index's order of bytes, which a case-insensitive one is not in.
    for (std::size_t i = 1; i < entries.size(); ++i)
        if (std::strcmp(entries[i - 1]->path, entries[i]->path) > 0) return std::nullopt;
    // The comparison has libgit2 ignore modes when the index distrusts them; otherwise the look
    // compares the bits too, whether or not the repository's settings trust them.
    Look look(worktree, std::move(entries), *index_file, !(git_index_caps(index) & GIT_INDEX_CAPABILITY_NO_FILEMODE));
    auto found = look.run(threads);
    if (!found) return std::nullopt;
    // A path under a name libgit2 would read as a pattern goes as the folder above that name.
    for (std::string& path : *found) {
        const std::size_t bad = first_unliteral_component(path);
        if (bad == std::string::npos) continue;
        if (bad == 0) return std::nullopt;
        std::size_t cut = 0;
        for (std::size_t i = 0; i < bad; ++i) cut = path.find('/', cut) + 1;
        path.resize(cut - 1);
    }
    // A path under another one given is compared with it.
    const std::unordered_set<std::string> given(found->begin(), found->end());
    std::vector<std::string> out;
    out.reserve(given.size());
    for (const std::string& path : given) {
        bool covered = false;
        for (std::size_t slash = path.find('/'); !covered && slash != std::string::npos; slash = path.find('/', slash + 1))
            covered = given.count(path.substr(0, slash)) > 0;
        if (!covered) out.push_back(path);
    }
    if (out.size() > std::max<std::size_t>(n / 8, 64)) return std::nullopt;
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

int read_index_stamped(git_index** out, git_repository* repo) {
    *out = nullptr;
    git_buf path = GIT_BUF_INIT;
    if (int rc = git_repository_item_path(&path, repo, GIT_REPOSITORY_ITEM_INDEX); rc < 0) return rc;
    const std::string file(path.ptr, path.size);
    git_buf_dispose(&path);
    // libgit2 takes the file's status just before it reads it: the same status before and after
    // the read is the one it took.
    // The index a helper thread parsed ahead from this very file, taken as libgit2's own loading
    // takes it; libgit2 reads the file again when its identity moved since that parse.
    std::optional<platform::FileStamp> parsed_from;
    if (adopt_index_parsed_ahead(repo, &parsed_from)) {
        git_index* raw = nullptr;
        if (int rc = git_repository_index(&raw, repo); rc < 0) return rc;
        libgit::Index index(raw);
        if (int rc = git_index_read(index.get(), 0); rc < 0) return rc;
        const auto now = platform::file_stamp_of(file);
        if (parsed_from && now && *now == *parsed_from && git_index_checksum(index.get())) {
            try {
                remember(IndexRead{index.get(), file, *git_index_checksum(index.get()), *parsed_from});
            } catch (const std::bad_alloc&) {
                // unremembered: libgit2 compares the whole tree
            }
        }
        *out = index.release();
        return 0;
    }
    const auto before = platform::file_stamp_of(file);
    git_index* raw = nullptr;
    if (int rc = git_index_open(&raw, file.c_str()); rc < 0) return rc;
    libgit::Index index(raw);
    const auto after = platform::file_stamp_of(file);
    // In place of what the handle read before, and with the settings the handle's first use of
    // its index applies (case, file modes, links).
    if (int rc = git_repository_set_index(repo, index.get()); rc < 0) return rc;
    if (int rc = git_index_set_caps(index.get(), GIT_INDEX_CAPABILITY_FROM_OWNER); rc < 0) return rc;
    if (before && after && *before == *after && git_index_checksum(index.get())) {
        try {
            remember(IndexRead{index.get(), file, *git_index_checksum(index.get()), *before});
        } catch (const std::bad_alloc&) {
            // unremembered: libgit2 compares the whole tree
        }
    }
    *out = index.release();
    return 0;
}

tolvane::Result<std::vector<WorkTreeDelta>> compare_in_one_piece(git_repository* repo, git_index* index,
                                                                 CompareFailure* failed, std::size_t* hashed) {
    std::size_t count = 0;
    auto out = compare(repo, index, {}, count, failed);
    if (hashed) *hashed += count;
    return out;
}

tolvane::Result<std::vector<WorkTreeDelta>> compare_index_to_workdir(git_repository* repo, git_index* index,
                                                                     const std::vector<std::string>& ignore_rules,
                                                                     const CompareSplit& split, CompareFailure* failed,
                                                                     std::size_t* hashed) {
    if (hashed) *hashed = 0;
    const std::size_t parts = part_count(index, split);
    const char* workdir = git_repository_workdir(repo);
    if (parts == 0 || !workdir) return compare_in_one_piece(repo, index, failed, hashed);
    // A case-insensitive index matches literal paths whatever their case, so two parts could both
    // answer for one file (and libgit2 takes the case rule from a handle's own index, which a part
    // builds case-sensitive); a libgit2 without threads counts references to the index unguarded.
    if ((git_index_caps(index) & GIT_INDEX_CAPABILITY_IGNORE_CASE) || !(git_libgit2_features() & GIT_FEATURE_THREADS))
        return compare_in_one_piece(repo, index, failed, hashed);
    std::string worktree = workdir;
    while (worktree.size() > 1 && worktree.back() == '/') worktree.pop_back();
    if (split.narrow) {
        if (auto paths = narrowed_paths(repo, index, worktree, look_threads(index, split))) {
            on_narrowed_compare(*paths);
            if (paths->empty()) return std::vector<WorkTreeDelta>{};
            std::size_t count = 0;
            auto out = compare(repo, index, *paths, count, failed);
            if (hashed) *hashed += count;
            return out;
        }
    }
    const auto groups = partition(repo, worktree, index, parts);
    if (!groups || groups->empty()) return compare_in_one_piece(repo, index, failed, hashed);

    // The first group on this thread with the caller's handle, the others on threads of their own.
    // The entry list is sorted on first use by position: done here, so the parts find it sorted
    // and only read it.
    git_index_get_byindex(index, 0);
    const std::vector<HeldEntry> own_entries = entries_read_through_the_handle(index);
    const std::string gitdir = git_repository_path(repo);
    std::vector<PartOutcome> outcomes(groups->size());
    {
        std::vector<std::jthread> threads;
        threads.reserve(groups->size() - 1);
        for (std::size_t i = 1; i < groups->size(); ++i) {
            try {
                threads.emplace_back(compare_on_own_handle, std::cref(gitdir), std::cref(worktree), std::cref(ignore_rules),
                                     index, std::cref(own_entries), std::cref((*groups)[i]), std::ref(outcomes[i]));
            } catch (const std::system_error& e) {
                outcomes[i].failure = e.what();  // no thread to be had: the one comparison answers
            }
        }
        auto first = compare(repo, index, (*groups)[0], outcomes[0].hashed);
        if (first.ok())
            outcomes[0].deltas = std::move(first).value();
        else
            outcomes[0].failure = first.error();
    }  // every thread is joined here

    // A part that failed (a handle that would not open) leaves the answer to the one comparison.
    std::size_t total = 0;
    for (const PartOutcome& part : outcomes) {
        if (part.failure) return compare_in_one_piece(repo, index, failed, hashed);
        total += part.deltas.size();
    }
    if (hashed)
        for (const PartOutcome& part : outcomes) *hashed += part.hashed;
    std::vector<WorkTreeDelta> merged;
    merged.reserve(total);
    for (PartOutcome& part : outcomes)
        merged.insert(merged.end(), std::make_move_iterator(part.deltas.begin()), std::make_move_iterator(part.deltas.end()));
    // libgit2 answers in byte order of the paths (a folder's insides right after the names that sort
    // before its name with a slash); the parts hold disjoint names, and a path a part answers twice
    // (a file deleted and added again as another type) keeps its order.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const WorkTreeDelta& a, const WorkTreeDelta& b) { return a.path < b.path; });
    return merged;
}

}  // namespace checkpoint
