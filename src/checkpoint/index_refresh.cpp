// A work tree's index made a commit's tree, keeping the file status of what stayed and taking the
// status of what was written; a lost index made anew with its files' status; the status of files a
// comparison found unchanged written back.
#include "checkpoint/index_refresh.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "checkpoint/repo.h"
#include "checkpoint/tree_cache.h"
#include "checkpoint/trees.h"
#include "checkpoint/whole_index.h"
#include "ground/utf8.h"
#include "libgit/libgit.h"
#include "logging/logging.h"
#include "platform/file_system_kind.h"
#include "tolvane_git/gitdir.h"

namespace checkpoint {
namespace {

namespace fs = std::filesystem;

bool same_status(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The status of what stands at `file` when it holds the blob `id` of a `mode` entry, read without
// following a link and unchanged while it was hashed (a regular file for a file entry, a link for
// a link entry); none otherwise. A file is hashed through the descriptor it was opened by
// (O_NOFOLLOW, O_NONBLOCK), so a FIFO or a link swapped in after the first look is neither waited
// on nor followed: this runs under the process's index lock, which every index write waits for.
// `blob_size`, when known, is the blob's own: a file of another size cannot hold it and is not
// read at all (a huge sparse file put in a written file's place would be hashed whole under that
// lock).
std::optional<struct stat> status_if_it_holds(const fs::path& file, git_filemode_t mode, const git_oid& id,
                                              std::optional<std::uint64_t> blob_size = std::nullopt) {
    struct stat before {};
    if (::lstat(file.c_str(), &before) != 0) return std::nullopt;
    if (blob_size && static_cast<std::uint64_t>(before.st_size) != *blob_size) return std::nullopt;
    git_oid hashed{};
    if (mode == GIT_FILEMODE_LINK) {
        if (!S_ISLNK(before.st_mode)) return std::nullopt;
        char target[PATH_MAX + 1];
        const ssize_t length = ::readlink(file.c_str(), target, sizeof target);
        if (length < 0 || static_cast<std::size_t>(length) >= sizeof target) return std::nullopt;
        if (git_odb_hash(&hashed, target, static_cast<std::size_t>(length), GIT_OBJECT_BLOB) < 0) return std::nullopt;
    } else if (mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE) {
        if (!S_ISREG(before.st_mode)) return std::nullopt;
        const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        struct stat opened {};
        const bool same = ::fstat(fd, &opened) == 0 && same_status(before, opened);
        const std::string through = "/proc/self/fd/" + std::to_string(fd);
        const bool ok = same && git_odb_hashfile(&hashed, through.c_str(), GIT_OBJECT_BLOB) == 0;
        ::close(fd);
        if (!ok) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (!git_oid_equal(&hashed, &id)) return std::nullopt;
    struct stat after {};
    if (::lstat(file.c_str(), &after) != 0 || !same_status(before, after)) return std::nullopt;
    return before;
}

// The tree's entry at `path` with the file status of `st` (as git records it: 32-bit fields, cut
// as git cuts them).
git_index_entry entry_with_status(const char* path, const git_tree_entry* held, const struct stat& st) {
    git_index_entry entry{};
    entry.path = path;
    entry.mode = static_cast<std::uint32_t>(git_tree_entry_filemode(held));
    git_oid_cpy(&entry.id, git_tree_entry_id(held));
    with_file_status(entry, st);
    return entry;
}

// At most this many threads look at (and hash) files for the write-back, each given at least this
// many entries.
constexpr std::size_t MOST_THREADS = 8;
constexpr std::size_t FILES_PER_THREAD = 256;

bool earlier(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Whether the file last changed (its content or its inode: mtime and ctime) more than `time_step`
// before `start`. The file system takes its times from the clock `start` was read from (the coarse
// one, which never runs ahead of a time a later write is given), so a write after `start` gives the
// file times not earlier than `start`: past the ones recorded.
bool changed_before(const struct stat& st, struct timespec start, std::chrono::seconds time_step) {
    start.tv_sec -= static_cast<time_t>(time_step.count());
    return earlier(st.st_mtim, start) && earlier(st.st_ctim, start);
}

// Whether `entry` records `st` as its status (as git records it) and is not racily clean: a file
// whose time is not older than the index file's may have changed after the index was written
// without its size or times telling, so libgit2 hashes it on every comparison until the index file
// is written again.
bool records_status(const git_index_entry& entry, const struct stat& st, const std::optional<struct timespec>& index_time) {
    git_index_entry fresh = entry;
    with_file_status(fresh, st);
    const bool same = entry.ctime.seconds == fresh.ctime.seconds && entry.ctime.nanoseconds == fresh.ctime.nanoseconds &&
                      entry.mtime.seconds == fresh.mtime.seconds && entry.mtime.nanoseconds == fresh.mtime.nanoseconds &&
                      entry.ino == fresh.ino && entry.uid == fresh.uid && entry.gid == fresh.gid &&
                      entry.file_size == fresh.file_size;
    if (!same || !index_time) return same;
    const struct timespec recorded{static_cast<time_t>(entry.mtime.seconds), static_cast<long>(entry.mtime.nanoseconds)};
    return earlier(recorded, *index_time);
}

// An entry the comparison left alone (so found unchanged): a copy of it (its path owned here).
struct Unreported {
    git_index_entry entry{};
    std::string path;
};

// The entries of `index` (files and links at stage 0 that the work tree should hold) that a
// comparison which reported `reported` left alone.
std::vector<Unreported> unreported_entries(git_index* index, const std::vector<WorkTreeDelta>& reported) {
    std::unordered_set<std::string_view> named;
    named.reserve(reported.size());
    for (const WorkTreeDelta& delta : reported) named.insert(delta.path);
    const auto is_reported = [&](std::string_view path) {
        if (named.contains(path)) return true;
        for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
            if (named.contains(path.substr(0, slash + 1))) return true;
        return false;
    };
    std::vector<Unreported> out;
    const std::size_t n = git_index_entrycount(index);
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const git_index_entry* e = git_index_get_byindex(index, i);
        if (!e || git_index_entry_stage(e) != 0 || is_hidden(*e) || (e->flags_extended & GIT_INDEX_ENTRY_INTENT_TO_ADD))
            continue;
        if (e->mode != GIT_FILEMODE_BLOB && e->mode != GIT_FILEMODE_BLOB_EXECUTABLE && e->mode != GIT_FILEMODE_LINK)
            continue;
        if (!is_reported(e->path)) out.push_back(Unreported{*e, e->path});
    }
    return out;
}

// The status `u`'s file should be recorded with: none when the entry records it already (and is not
// racily clean), when something else stands there, or when the file does not hold the entry's blob
// (`status_if_it_holds`).
std::optional<struct stat> status_to_take(const fs::path& worktree, const Unreported& u,
                                          const std::optional<struct timespec>& index_time) {
    const fs::path file = worktree / u.path;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return std::nullopt;
    if ((u.entry.mode == GIT_FILEMODE_LINK) != S_ISLNK(st.st_mode) || records_status(u.entry, st, index_time))
        return std::nullopt;
    return status_if_it_holds(file, static_cast<git_filemode_t>(u.entry.mode), u.entry.id);
}

}  // namespace

tolvane::Hook<void(const std::string& path)> status_taken{[](const std::string&) {}};

std::size_t keep_status_of_unchanged_files(git_index* index, const fs::path& worktree,
                                           const std::vector<WorkTreeDelta>& reported, std::size_t hashed,
                                           std::chrono::seconds time_step) {
    // Every file libgit2 hashed may be one it reported as modified: then there is nothing to take,
    // and the look at every entry is spared (a file that changed is staged, with its status, by the
    // snapshot itself).
    const auto modified = static_cast<std::size_t>(std::count_if(
        reported.begin(), reported.end(), [](const WorkTreeDelta& d) { return d.status == GIT_DELTA_MODIFIED; }));
    if (hashed <= modified) return 0;
    std::vector<Unreported> unreported = unreported_entries(index, reported);
    if (unreported.empty()) return 0;
    std::optional<struct timespec> index_time;
    struct stat index_st {};
    if (const char* file = git_index_path(index); file && ::stat(file, &index_st) == 0) index_time = index_st.st_mtim;
    struct timespec start {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &start);
    // Each file looked at (and, when its status does not settle it, hashed) on one of the threads.
    std::vector<std::optional<struct stat>> statuses(unreported.size());
    std::atomic<std::size_t> next{0};
    const auto look_at_some = [&]() noexcept {
        for (std::size_t i = next.fetch_add(1); i < unreported.size(); i = next.fetch_add(1)) {
            try {
                statuses[i] = status_to_take(worktree, unreported[i], index_time);
            } catch (const std::exception&) {
                // left without status: the next comparison reads it again
            }
        }
    };
    {
        const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
        const std::size_t threads = std::clamp<std::size_t>(unreported.size() / FILES_PER_THREAD, 1,
                                                            std::min(hardware, MOST_THREADS));
        std::vector<std::jthread> helpers;
        for (std::size_t t = 1; t < threads; ++t) {
            try {
                helpers.emplace_back(look_at_some);
            } catch (const std::system_error&) {
                break;  // the threads there are do the rest
            }
        }
        look_at_some();
    }  // every helper is joined here
    std::size_t kept = 0;
    for (std::size_t i = 0; i < unreported.size(); ++i) {
        if (!statuses[i] || !changed_before(*statuses[i], start, time_step)) continue;
        Unreported& u = unreported[i];
        status_taken(u.path);
        git_index_entry entry = u.entry;
        entry.path = u.path.c_str();
        with_file_status(entry, *statuses[i]);
        if (git_index_add(index, &entry) == 0) ++kept;
    }
    return kept;
}

namespace {

// The index of `repo` made `tree` by changing only the entries that differ, when the index holds a
// whole tree of its own: no conflicts, no entry added with intent to add or flagged skip-worktree, names that do not ignore
// case, and a tree that its cache of trees names (the usual case: the snapshot or refresh that
// wrote the index left the cache whole) or that it can be written as. Each path that differs between the two trees leaves the
// index or takes the tree's entry, with its file's status (`status_of`) when it is among `written`;
// each other written path takes its file's status the same way; every other entry stays as it is,
// file status and all. Reading the whole tree in instead made every one of the folder's entries
// anew and looked each up in the old index (a Save of two files in a folder of 100,000 paid that
// twice, for the folder and for the session). The cache of trees is then written whole again, and
// that write must name `tree`: else (or on any other failure) false, and the caller reads the whole
// tree in, which keeps the status of every entry whose mode and blob the tree holds.
template <class StatusOf>
bool moved_by_difference(git_repository* repo, git_index* index, const git_tree* tree,
                         const std::vector<std::string>& written, const StatusOf& status_of) {
    // Where names ignore case, libgit2 stages a file under another spelling of its folder by
    // replacing the entry while the cache of trees keeps naming the folder's old tree; a cache the
    // entries no longer match would name the index's tree here and pass the check at the end.
    if (git_index_has_conflicts(index) || (git_index_caps(index) & GIT_INDEX_CAPABILITY_IGNORE_CASE)) return false;
    const std::size_t count = git_index_entrycount(index);
    for (std::size_t i = 0; i < count; ++i) {
        const git_index_entry* e = git_index_get_byindex(index, i);
        // A flagged entry: reading the whole tree in clears the flag, which this path would keep.
        if (!e || (e->flags_extended & GIT_INDEX_ENTRY_INTENT_TO_ADD) || is_hidden(*e)) return false;
    }
    git_oid held_id{};
    if (write_past_removed_object_folders([&] { return write_index_tree(repo, index, &held_id); }) < 0) return false;
    git_tree* raw_held = nullptr;
    if (git_tree_lookup(&raw_held, repo, &held_id) < 0) return false;
    const libgit::Tree held(raw_held);
    auto differing = entries_that_differ(repo, held.get(), tree);
    if (!differing) return false;
    const std::unordered_set<std::string_view> wrote(written.begin(), written.end());
    std::unordered_set<std::string_view> done;
    const auto take = [&](const std::string& path) {
        git_tree_entry* raw_entry = nullptr;
        if (git_tree_entry_bypath(&raw_entry, tree, path.c_str()) != 0) return false;
        const libgit::TreeEntry entry(raw_entry);
        if (git_tree_entry_type(entry.get()) == GIT_OBJECT_TREE) return false;
        std::optional<struct stat> st;
        if (wrote.contains(path)) st = status_of(path, entry.get());
        git_index_entry fresh{};
        if (st) {
            fresh = entry_with_status(path.c_str(), entry.get(), *st);
        } else {
            fresh.path = path.c_str();
            fresh.mode = static_cast<std::uint32_t>(git_tree_entry_filemode(entry.get()));
            git_oid_cpy(&fresh.id, git_tree_entry_id(entry.get()));
        }
        return git_index_add(index, &fresh) == 0;
    };
    // What leaves first: a file replaced by a folder of the same name (or the other way round) is
    // its removal and the new side's additions.
    for (const auto& [path, entry] : *differing) {
        if (entry) continue;
        if (int rc = git_index_remove(index, path.c_str(), 0); rc < 0 && rc != GIT_ENOTFOUND) return false;
    }
    for (const auto& [path, entry] : *differing) {
        if (!entry) continue;
        if (!take(path)) return false;
        done.insert(path);
    }
    for (const std::string& path : written) {
        if (done.contains(path)) continue;
        git_tree_entry* raw_entry = nullptr;
        if (git_tree_entry_bypath(&raw_entry, tree, path.c_str()) != 0) continue;
        const libgit::TreeEntry entry(raw_entry);
        const auto st = git_tree_entry_type(entry.get()) == GIT_OBJECT_TREE ? std::nullopt : status_of(path, entry.get());
        if (!st) continue;
        const git_index_entry fresh = entry_with_status(path.c_str(), entry.get(), *st);
        if (git_index_add(index, &fresh) < 0) return false;
    }
    // Through the kept trees: libgit2 reads every tree of the result back for the cache.
    git_oid now{};
    return write_past_removed_object_folders([&] { return write_index_tree(repo, index, &now); }) == 0 &&
           git_oid_equal(&now, git_tree_id(tree));
}

// Index objects whose file `date_index_back` set behind the time libgit2 keeps for them: the time
// of their own write, which libgit2's refresh (force off) keeps while the checksum stays. Such a
// handle takes a file changed between the two times for unchanged, and its next write leaves it
// unsmudged, where a handle reading the file judges it possibly changed; so a handle refreshed
// again reads its file first. An object freed and another made at its address costs that one a
// read, nothing more.
constexpr std::size_t MOST_DATED = 64;
std::mutex dated_mutex;
std::deque<const git_index*> dated;

void note_dated_back(const git_index* index) {
    std::lock_guard lock(dated_mutex);
    if (std::find(dated.begin(), dated.end(), index) != dated.end()) return;
    if (dated.size() >= MOST_DATED) dated.pop_front();
    dated.push_back(index);
}

// Whether `index` was dated back since it last read its file; forgets it.
bool dated_back_since_read(const git_index* index) {
    std::lock_guard lock(dated_mutex);
    const auto found = std::find(dated.begin(), dated.end(), index);
    if (found == dated.end()) return false;
    dated.erase(found);
    return true;
}

// `refresh_index_to`; with `settled_only`, a file takes its status only when it last changed more
// than the file system's time step before the hashing began (`changed_before`), as in the
// write-back: the repair looks at files the app did not write, and one saved again within the
// time step just after its hash reads as it did, while the repair may run on for seconds past it,
// so its entry would not even be racily clean against the index written at the end. `fresh`: the
// handle was opened for this, its index read here.
tolvane::Status refresh_index_with(git_repository* repo, const std::string& commit, const fs::path& worktree,
                                   const std::vector<std::string>& written, bool settled_only, bool fresh) {
    auto tree = revparse_tree(repo, commit);
    if (!tree) return tolvane::fail(tree.error());
    // The agent's git may have split the index (or made it sparse) since the handle was opened.
    if (auto whole = make_index_whole(repo); !whole) return tolvane::fail(whole.error());
    const IndexWriteGuard locked = lock_index();
    git_index* raw = nullptr;
    if (int rc = git_repository_index(&raw, repo); rc < 0) return tolvane::fail(libgit::error_text(rc));
    const libgit::Index index(raw);
    // Read again only when the file changed since the handle read it (a fresh handle has just read
    // it): a forced read parsed the whole index a second time. A handle that dated its own write
    // back reads it whatever its checksum, for the file's time (an object of a fresh handle only
    // stands where a dated one was freed).
    const bool dated = dated_back_since_read(index.get());
    if (int rc = git_index_read(index.get(), dated && !fresh ? 1 : 0); rc < 0)
        return tolvane::fail(libgit::error_text(rc));
    const auto time_step = platform::file_system_kind(worktree).time_step;
    struct timespec start {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &start);
    // The blobs' sizes from their headers in the store, so a written file of another size is not read.
    git_odb* raw_odb = nullptr;
    const libgit::Owned<git_odb, git_odb_free> odb(git_repository_odb(&raw_odb, repo) == 0 ? raw_odb : nullptr);
    const auto size_of = [&](const git_oid& id) -> std::optional<std::uint64_t> {
        std::size_t size = 0;
        git_object_t type = GIT_OBJECT_INVALID;
        if (!odb || git_odb_read_header(&size, &type, odb.get(), &id) < 0 || type != GIT_OBJECT_BLOB) return std::nullopt;
        return size;
    };
    const auto status_of = [&](const std::string& path, const git_tree_entry* held) -> std::optional<struct stat> {
        const git_oid& id = *git_tree_entry_id(held);
        auto st = status_if_it_holds(worktree / path, git_tree_entry_filemode(held), id, size_of(id));
        if (!st || (settled_only && !changed_before(*st, start, time_step))) return std::nullopt;
        return st;
    };
    if (!moved_by_difference(repo, index.get(), tree->get(), written, status_of)) {
        // Each written path first gets the tree's entry with its file's status; then the tree is
        // read in, and libgit2 keeps the status of every entry whose mode and blob the tree holds,
        // these included. In that order the index's cache of trees comes whole from the tree (an
        // entry added after it would mark every folder above it unknown, and every later snapshot
        // would read the whole tree again to rebuild it).
        for (const std::string& path : written) {
            git_tree_entry* raw_held = nullptr;
            if (git_tree_entry_bypath(&raw_held, tree->get(), path.c_str()) != 0) continue;
            const libgit::TreeEntry held(raw_held);
            const auto st = status_of(path, held.get());
            if (!st) continue;
            const git_index_entry entry = entry_with_status(path.c_str(), held.get(), *st);
            if (int rc = git_index_add(index.get(), &entry); rc < 0) return tolvane::fail(libgit::error_text(rc));
        }
        if (int rc = git_index_read_tree(index.get(), tree->get()); rc < 0)
            return tolvane::fail(libgit::error_text(rc));
    }
    if (int rc = write_index(index.get()); rc < 0) return tolvane::fail(libgit::error_text(rc));
    date_index_back(index.get(), worktree, time_step);
    return {};
}

}  // namespace

tolvane::Status refresh_index_to(git_repository* repo, const std::string& commit, const fs::path& worktree,
                                 const std::vector<std::string>& written) {
    return refresh_index_with(repo, commit, worktree, written, false, false);
}

void date_index_back(git_index* index, const fs::path& worktree, std::chrono::seconds time_step) {
    if (time_step.count() == 0) return;
    const char* file = git_index_path(index);
    struct stat st {};
    if (!file || ::stat(file, &st) != 0) return;
    struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    times[1].tv_sec -= static_cast<time_t>(time_step.count());
    if (::utimensat(AT_FDCWD, file, times, 0) == 0)
        note_dated_back(index);
    else
        logging::warn("tolvane_desktop_lib::checkpoint", "checkpoint snapshot couldn't date the index of " +
                                                             utf8::debug_quoted(worktree.native()) +
                                                             " back: " + std::system_category().message(errno));
}

tolvane::Status refresh_index_to(const fs::path& gitdir, const fs::path& worktree, const std::string& commit,
                                 const std::vector<std::string>& written) {
    auto repo = open_repo(gitdir, worktree.native());
    if (!repo) return tolvane::fail(repo.error());
    return refresh_index_with(repo->get(), commit, worktree, written, false, true);
}

namespace {

// The paths of the files and links in `tree`, git's bytes.
int collect_file_path(const char* root, const git_tree_entry* entry, void* payload) {
    const git_filemode_t mode = git_tree_entry_filemode(entry);
    if (mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE || mode == GIT_FILEMODE_LINK)
        static_cast<std::vector<std::string>*>(payload)->push_back(std::string(root) + git_tree_entry_name(entry));
    return 0;
}

}  // namespace

tolvane::Status rebuild_index_from(const fs::path& gitdir, const fs::path& worktree, const std::string& commit) {
    auto repo = open_repo(gitdir, worktree.native());
    if (!repo) return tolvane::fail(repo.error());
    auto tree = revparse_tree(repo->get(), commit);
    if (!tree) return tolvane::fail(tree.error());
    std::vector<std::string> paths;
    if (int rc = git_tree_walk(tree->get(), GIT_TREEWALK_PRE, collect_file_path, &paths); rc < 0)
        return tolvane::fail(libgit::error_text(rc));
    {
        // An empty file is no index (git and libgit2 write at least a header and a checksum), and
        // libgit2 refuses to read it; under the lock no other index write of the process meets it.
        const IndexWriteGuard locked = lock_index();
        const fs::path file = gitdir / "index";
        struct stat st {};
        if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ::unlink(file.c_str());
    }
    return refresh_index_with(repo->get(), commit, worktree, paths, true, true);
}

void repair_indexes_with_file_status() {
    tolvane_git::rebuild_index.set([](const fs::path& gitdir, const fs::path& folder) {
        return rebuild_index_from(gitdir, folder, "HEAD");
    });
}

}  // namespace checkpoint
