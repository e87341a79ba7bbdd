// Work-tree snapshots: a whole walk built on libgit2's index-to-work-tree comparison in parts with
// the new and changed files staged on several threads, and the incremental scopes that restage a
// list of paths or the paths that differ from the index.
#include "checkpoint/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fmt/format.h>
#include <functional>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "checkpoint/files.h"
#include "checkpoint/held_as_unchanged.h"
#include "checkpoint/prewarm.h"
#include "checkpoint/index_ahead.h"
#include "checkpoint/index_refresh.h"
#include "checkpoint/repo.h"
#include "checkpoint/snapshot_compare.h"
#include "checkpoint/snapshot_stage.h"
#include "checkpoint/staging_journals.h"
#include "checkpoint/tree_cache.h"
#include "checkpoint/whole_index.h"
#include "dir_walk/dir_walk.h"
#include "fs_telemetry/fs_telemetry.h"
#include "gitignore/walk_support.h"
#include "ground/utf8.h"
#include "lib/write_atomic.h"
#include "logging/logging.h"
#include "platform/dirfd.h"
#include "platform/file_system_kind.h"
#include "platform/folder_trail.h"
#include "platform/limits.h"
#include "tolvane_ignore/tolvane_ignore.h"

namespace checkpoint {

tolvane::Hook<void(std::string_view path)> on_walk_path([](std::string_view) {});
tolvane::Hook<void(std::string_view path)> on_listed_add([](std::string_view) {});

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* SNAPSHOT_LOG = "tolvane_desktop_lib::checkpoint";
constexpr auto SNAPSHOT_REPORT_EVERY = std::chrono::milliseconds(250);
constexpr int COLD_RETRIES = 20;
constexpr const char* BARE = "Bare repository not supported";

// libgit2's add of one path, past an object folder the upkeep's repack took away meanwhile.
int add_bypath(git_index* index, const std::string& path) {
    return write_past_removed_object_folders([&] { return git_index_add_bypath(index, path.c_str()); });
}

SnapshotOutcome outcome_of(SnapshotOutcome::Kind kind) {
    SnapshotOutcome out;
    out.kind = kind;
    return out;
}

SnapshotOutcome tree_outcome(const git_oid& id) {
    SnapshotOutcome out;
    out.tree = id;
    return out;
}

std::string quoted(const fs::path& path) { return utf8::debug_quoted(path.native()); }

// A failure's text as a log line shows it: libgit2's texts and ours name paths of the work tree,
// whose bytes are anyone's, so a newline or an escape in a name must not reach the line raw.
std::string shown(std::string_view failure) { return utf8::debug_quoted(failure); }

// Logs a snapshot step's failure with the folder it was for and answers its text.
std::string log_snapshot_failure(std::string_view operation, const fs::path& worktree, const std::string& failure) {
    logging::warn(SNAPSHOT_LOG, fmt::format("checkpoint snapshot {} failed for {}: {}", operation, quoted(worktree), shown(failure)));
    fs_telemetry::report_workspace_fs_outcome("snapshot", worktree, failure, "failed");
    return failure;
}

// The handle's work tree without its trailing separator; none for a bare handle.
std::optional<fs::path> worktree_of(git_repository* repo) {
    const char* workdir = git_repository_workdir(repo);
    if (!workdir) return std::nullopt;
    std::string text = workdir;
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(text);
}

// A work-tree-relative path (bytes, `/`-separated) joined to the work tree, never re-encoded.
fs::path on_disk(const fs::path& worktree, std::string_view relative) {
    return worktree / fs::path(std::string(relative));
}

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

bool starts_with_components(std::string_view path, std::string_view prefix) {
    const auto p = components(path);
    const auto q = components(prefix);
    if (q.size() > p.size()) return false;
    for (std::size_t i = 0; i < q.size(); ++i)
        if (p[i] != q[i]) return false;
    return true;
}

bool same_components(std::string_view a, std::string_view b) { return components(a) == components(b); }

// The index object the repository handle owns, read from the file on disk (and stamped for the
// comparison, `read_index_stamped`). The agent's git may split a session's index again between the
// caller's making it whole and this read (its `git status` writes the index whenever it runs): it
// is made whole once more, a few times at most, never answered with libgit2's refusal of the
// extension.
tolvane::Result<libgit::Index> open_index(git_repository* repo) {
    git_index* raw = nullptr;
    int rc = read_index_stamped(&raw, repo);
    for (int again = 0; rc < 0 && index_holds_required_extension(repo); ++again) {
        if (again == MOST_WHOLE_AGAIN) return tolvane::fail(index_split_again_text(repo));
        git_error_clear();
        if (auto whole = make_index_whole(repo); !whole) return tolvane::fail(whole.error());
        rc = read_index_stamped(&raw, repo);
    }
    if (rc < 0) return tolvane::fail(libgit::error_text(rc));
    return libgit::Index(raw);
}

// The repository handle shares its index object with later users of the handle: a snapshot that
// ends without writing drops what it changed in memory, so the index matches the file on disk.
class UnwrittenChanges {
public:
    explicit UnwrittenChanges(git_index* index) : index_(index) {}
    ~UnwrittenChanges() {
        if (!written_) git_index_read(index_, 1);
    }
    UnwrittenChanges(const UnwrittenChanges&) = delete;
    UnwrittenChanges& operator=(const UnwrittenChanges&) = delete;
    void written() { written_ = true; }

private:
    git_index* index_;
    bool written_ = false;
};

// A folder whose file system keeps no permission bits (FAT, exFAT: every file reads as the mount's
// options say, 0777 through exfat-fuse) is snapshotted as git snapshots it with core.filemode off,
// whatever the private repository (on the app's own disk) says: while the snapshot runs the index
// distrusts file modes, so an entry's executable bit comes from the entry, a new file's is off, and
// a mode alone is no change. The index object is the handle's, shared with its later users: its
// capabilities are put back when the snapshot ends.
class ModesFromIndex {
public:
    ModesFromIndex() = default;
    ModesFromIndex(git_index* index, const platform::FileSystemKind& kind) {
        const int caps = git_index_caps(index);
        if ((caps & GIT_INDEX_CAPABILITY_NO_FILEMODE) || kind.keeps_permission_bits) return;
        if (git_index_set_caps(index, caps | GIT_INDEX_CAPABILITY_NO_FILEMODE) == 0) {
            index_ = index;
            caps_ = caps;
        }
    }
    ~ModesFromIndex() { put_back(); }
    ModesFromIndex(ModesFromIndex&& other) noexcept : index_(std::exchange(other.index_, nullptr)), caps_(other.caps_) {}
    ModesFromIndex& operator=(ModesFromIndex&& other) noexcept {
        if (this != &other) {
            put_back();
            index_ = std::exchange(other.index_, nullptr);
            caps_ = other.caps_;
        }
        return *this;
    }

private:
    void put_back() {
        if (index_) git_index_set_caps(index_, caps_);
        index_ = nullptr;
    }
    git_index* index_ = nullptr;
    int caps_ = 0;
};

bool over(const SnapshotBudget& budget, std::uint64_t count, Clock::time_point started) {
    if (budget.max_entries && count > *budget.max_entries) return true;
    return budget.max_elapsed && Clock::now() - started > *budget.max_elapsed;
}

std::vector<HeldEntry> hidden_entries(git_index* index) {
    std::vector<HeldEntry> out;
    const std::size_t n = git_index_entrycount(index);
    for (std::size_t i = 0; i < n; ++i) {
        const git_index_entry* e = git_index_get_byindex(index, i);
        if (e && is_hidden(*e)) out.push_back(HeldEntry{*e, e->path});
    }
    return out;
}

bool index_has_prefix(git_index* index, const std::string& prefix) {
    std::size_t pos = 0;
    return git_index_find_prefix(&pos, index, prefix.c_str()) == 0;
}

// libgit2 offers a folder (with a trailing slash) only when it takes it for a repository of its
// own: any `.git` entry inside, even a `.git` file that points nowhere.
bool offered_as_repository(std::string_view path) { return path.size() > 1 && path.back() == '/'; }

// ---- what a snapshot never reads ---------------------------------------------------------------

// Matches exactly the folders TOO_DEEP_FOLDER levels down, whatever their names ("*" never
// matches "/"): nothing needs escaping, and a chain that only an `.ignore` file hides from the
// pre-scan (libgit2 does not read those) is covered too. libgit2 checks its own rules before the
// folder's, so no "!" pattern of the folder brings them back.
const std::string& too_deep_rule() {
    static const std::string rule = [] {
        std::string out;
        for (std::size_t i = 0; i < TOO_DEEP_FOLDER; ++i) out += "/*";
        return out + "/";
    }();
    return rule;
}

tolvane::Status hide_too_deep_folders(git_repository* repo) {
    if (int rc = git_ignore_add_rule(repo, too_deep_rule().c_str()); rc < 0) return tolvane::fail(libgit::error_text(rc));
    return {};
}

bool inside_too_deep_folder(std::string_view path) {
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) >= TOO_DEEP_FOLDER;
}

// An index entry inside a too deep folder (git itself may have put it there) makes libgit2 walk in.
bool has_too_deep_entries(git_index* index) {
    const std::size_t n = git_index_entrycount(index);
    for (std::size_t i = 0; i < n; ++i)
        if (const git_index_entry* e = git_index_get_byindex(index, i); e && inside_too_deep_folder(e->path)) return true;
    return false;
}

// Answers whether it dropped any.
bool drop_too_deep_entries(git_index* index) {
    bool dropped = false;
    for (std::size_t i = git_index_entrycount(index); i-- > 0;) {
        const git_index_entry* e = git_index_get_byindex(index, i);
        if (!e || !inside_too_deep_folder(e->path)) continue;
        const std::string path = e->path;
        git_index_remove(index, path.c_str(), git_index_entry_stage(e));
        dropped = true;
    }
    return dropped;
}

void warn_too_deep(const fs::path& worktree, std::string_view path) {
    logging::warn(SNAPSHOT_LOG, fmt::format("checkpoint snapshot left out a folder nested {} deep in {}: {}", TOO_DEEP_FOLDER,
                                   quoted(worktree), utf8::debug_quoted(path)));
}

// A file that changed while it was read, each time it was read: its entry stays as the index last
// recorded it (a new file stays out), and the next snapshot reads it again.
void warn_kept(const fs::path& worktree, std::string_view path) {
    logging::warn(SNAPSHOT_LOG, fmt::format("checkpoint snapshot kept the last recorded version of a file that kept changing "
                                            "while it was read in {}: {}",
                                            quoted(worktree), utf8::debug_quoted(path)));
}

// A path git will not record (a `.git` look-alike): left out of the snapshot, its entry (an earlier
// build's) taken out.
void leave_out_refused(git_index* index, const fs::path& worktree, const std::string& path) {
    logging::warn(SNAPSHOT_LOG, fmt::format("checkpoint snapshot left out a file whose name git cannot record in {}: {}",
                                            quoted(worktree), utf8::debug_quoted(path)));
    git_index_remove_bypath(index, path.c_str());
}

// Whether git refuses `path` though libgit2 would let an entry for it in; a look at the file only
// for a path whose name can be one.
bool refused_by_git(const fs::path& worktree, const std::string& path) {
    if (!may_be_refused_beyond_libgit2(path)) return false;
    struct stat st {};
    const bool link = ::lstat(on_disk(worktree, path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    return refused_beyond_libgit2(path, link);
}

enum class FolderChain { plain, link, broken };

// Follows the first `count` components of `path` down from the work tree one `openat` at a time,
// never through a link: all real folders, one of them a link (which may lead anywhere, outside
// the work tree too), or a chain that breaks (something missing, or a file). Fails with the
// system's text when a folder on the way could not be opened for want of a descriptor: that
// says nothing of a link further down, which a look at the path through it would follow.
tolvane::Result<FolderChain> folder_chain(const fs::path& worktree, std::string_view path, std::size_t count) {
    const auto parts = components(path);
    const auto short_at = [](const fs::path& folder, int code) {
        return tolvane::fail(fmt::format("could not open {}: {}", quoted(folder), std::strerror(code)));
    };
    int dir = ::open(worktree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        const int code = errno;
        if (platform::is_descriptor_shortage(code)) return short_at(worktree, code);
        return FolderChain::broken;
    }
    FolderChain out = FolderChain::plain;
    fs::path folder = worktree;
    for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
        const std::string name(parts[i]);
        folder /= fs::path(name);
        const int next = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            const int code = errno;
            struct stat st {};
            const bool stands = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            const bool link = stands && S_ISLNK(st.st_mode);
            // The system takes a descriptor before it looks at the name: a link, a file or nothing
            // there answers the chain whatever the open said; a folder not opened does not.
            if (stands && S_ISDIR(st.st_mode) && platform::is_descriptor_shortage(code)) {
                ::close(dir);
                return short_at(folder, code);
            }
            out = link ? FolderChain::link : FolderChain::broken;
            break;
        }
        ::close(dir);
        dir = next;
    }
    ::close(dir);
    return out;
}

// Whether one of the first `folders` components of `path` is a link; fails as `folder_chain` does.
tolvane::Result<bool> link_on_the_way(const fs::path& worktree, std::string_view path, std::size_t folders) {
    auto chain = folder_chain(worktree, path, folders);
    if (!chain) return tolvane::fail(chain.error());
    return *chain == FolderChain::link;
}

// `name` with each ASCII letter turned to the other case.
std::string case_turned(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) c = static_cast<char>(c ^ 0x20);
    return out;
}

// Whether a folder that finds `name` in `folder` may hold it under another spelling: the name
// turned to the other case is found too (a folder that folds case, as exFAT's, or two names that
// differ in case only), or the name has no ASCII letter to turn but bytes beyond ASCII. Else the
// name stands as spelled, and the folder need not be listed.
bool may_stand_otherwise(const fs::path& folder, std::string_view name) {
    const std::string turned = case_turned(name);
    if (turned == name) return std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    struct stat st {};
    return ::lstat((folder / fs::path(turned)).c_str(), &st) == 0;
}

// The name of `listed` (the listing of `folder`, which lacks `name` as spelled) that a look at
// `name` in `folder` reaches: one the caseless key takes for it. The key is wider than a folder's
// own folding (it takes `Straße.txt` for `STRASSE.txt`, which the passthrough's simple folding and
// exFAT's table, code point for code point, keep apart, both standing), so where it takes several
// names the one the look reached is told by its inode number; where each spelling of a name has an
// inode number of its own (exfat-fuse) nothing tells, and the first is taken.
std::optional<std::string> reached_in_listing(const fs::path& folder, std::string_view name,
                                              const std::vector<std::string>& listed) {
    const std::string key = utf8::caseless_key(name);
    std::vector<const std::string*> taken;
    for (const std::string& n : listed)
        if (utf8::caseless_key(n) == key) taken.push_back(&n);
    if (taken.empty()) return std::nullopt;
    struct stat looked {};
    if (taken.size() > 1 && ::lstat((folder / fs::path(std::string(name))).c_str(), &looked) == 0)
        for (const std::string* n : taken) {
            struct stat st {};
            if (::lstat((folder / fs::path(*n)).c_str(), &st) == 0 && st.st_dev == looked.st_dev && st.st_ino == looked.st_ino)
                return *n;
        }
    return *taken.front();
}

// The spelling under which `path` (work-tree-relative), which a look finds, stands on disk: each
// folder from the work tree down lists the next name byte for byte, or lists it only under another
// case (a folder that does not tell upper from lower case finds `README.md` for `Readme.md`), and
// that spelling is taken. None when a folder lists it under neither, or a folder on the way is a
// link. A folder is listed only where the name may stand otherwise (`may_stand_otherwise`); one
// that cannot be listed for another cause than a shortage (no permission to read it) tells
// nothing against the look: the name stands as spelled. Fails with the system's text when a folder
// could not be opened or listed for want of a descriptor.
tolvane::Result<std::optional<std::string>> spelling_on_disk(const fs::path& worktree, const std::string& path) {
    using Spelling = std::optional<std::string>;
    const auto parts = components(path);
    if (parts.empty()) return Spelling{};
    auto link = link_on_the_way(worktree, path, parts.size() - 1);
    if (!link) return tolvane::fail(link.error());
    if (*link) return Spelling{};
    fs::path folder = worktree;
    std::string spelled;
    const auto joined = [&](std::string_view name) {
        if (!spelled.empty()) spelled.push_back('/');
        spelled.append(name);
    };
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string_view name = parts[i];
        std::string standing(name);
        if (may_stand_otherwise(folder, name)) {
            const auto not_listed = [&](int code) -> tolvane::Result<Spelling> {
                if (platform::is_descriptor_shortage(code))
                    return tolvane::fail(fmt::format("could not list {}: {}", quoted(folder), std::strerror(code)));
                if (code == ENOENT || code == ENOTDIR) return Spelling{};
                for (std::size_t rest = i; rest < parts.size(); ++rest) joined(parts[rest]);
                return Spelling{spelled};
            };
            auto opened = platform::open_folder(folder);
            if (!opened) return not_listed(opened.error().code);
            auto listed = platform::list_names(*opened);
            if (!listed) return not_listed(listed.error().code);
            if (std::find(listed->begin(), listed->end(), name) == listed->end()) {
                auto other = reached_in_listing(folder, name, *listed);
                if (!other) return Spelling{};
                standing = std::move(*other);
            }
        }
        folder /= fs::path(standing);
        joined(standing);
    }
    return Spelling{std::move(spelled)};
}

// Whether a path libgit2's comparison called deleted, though a look at it finds something there,
// stands under that very name (`spelling_on_disk`). A folder that does not tell upper from lower
// case answers the old name of a file (or of a folder above it) renamed in case only as the file,
// which libgit2, listing the folders, rightly calls deleted; a folder that libgit2 could not open
// (for want of a descriptor, say) makes it call its files deleted too, and they stand.
tolvane::Result<bool> stands_by_its_name(const fs::path& worktree, const std::string& path) {
    auto spelled = spelling_on_disk(worktree, path);
    if (!spelled) return tolvane::fail(spelled.error());
    return *spelled && **spelled == path;
}

// A walk's failure to list a folder, as the text to fail with when it was for want of a descriptor:
// what the walk found then lacks what that folder holds. None for any other failure.
std::optional<std::string> listing_shortage(const std::string& error) {
    if (!platform::ends_in_descriptor_shortage(error)) return std::nullopt;
    return "could not list " + error;
}

// Whether git keeps `path` (work-tree-relative, `/`-separated): nothing on the way to it is ignored,
// each entry judged by its own type. libgit2 follows a link when it meets a pattern that names
// folders only ("/*/") and so ignores a link to a folder that git keeps; this walk reads only the
// folders on the way, with git's ignore files (never `.ignore`), and never follows a link. Fails
// with the system's text when a folder on the way could not be listed for want of a descriptor.
tolvane::Result<bool> kept_by_git_rules(const fs::path& worktree, std::string_view path) {
    // The private repository's own excludes leave junk names out; they lie in its gitdir, which
    // this walk of the work tree does not read.
    if (tolvane_ignore::is_junk_path(fs::path(std::string(path)))) return false;
    const auto parts = components(path);
    bool kept = false;
    std::optional<std::string> shortage;
    dir_walk::Options options;
    options.ignore_files = false;
    options.filter_entry = [&](const dir_walk::Entry& e) {
        if (e.depth > parts.size() || e.name != parts[e.depth - 1]) return false;
        if (e.depth == parts.size()) kept = true;
        return e.type == dir_walk::FileType::dir && e.depth < parts.size();
    };
    dir_walk::walk(
        worktree, options, [&](const dir_walk::Entry&) { return kept ? dir_walk::Control::stop : dir_walk::Control::go_on; },
        [&](const std::string& error) {
            shortage = listing_shortage(error);
            return shortage ? dir_walk::Control::stop : dir_walk::Control::go_on;
        });
    // A folder on the way not listed for want of a descriptor says nothing of the link.
    if (shortage && !kept) return tolvane::fail(std::move(*shortage));
    return kept;
}

// Stages a link as git would: its target text as the blob. libgit2's add by path takes a link to a
// folder for the folder itself and fails.
tolvane::Status add_link(git_repository* repo, git_index* index, const fs::path& worktree, const std::string& path) {
    const fs::path file = on_disk(worktree, path);
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return tolvane::fail("not a link");
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const ssize_t n = ::readlink(file.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return tolvane::fail("the link changed while read");
    target.resize(static_cast<std::size_t>(n));
    git_index_entry entry{};
    if (int rc = write_past_removed_object_folders(
            [&] { return git_blob_create_from_buffer(&entry.id, repo, target.data(), target.size()); });
        rc < 0)
        return tolvane::fail(libgit::error_text(rc));
    with_file_status(entry, st);
    entry.mode = GIT_FILEMODE_LINK;
    entry.path = path.c_str();
    if (int rc = git_index_add(index, &entry); rc < 0) return tolvane::fail(libgit::error_text(rc));
    return {};
}

// ---- the cold walk -------------------------------------------------------------------------

// The walk's judgement of each path the comparison offers (in libgit2's order, as its add-all
// offered them to a matched-path callback): stop, leave the path's entry alone, or stage it.
struct ColdWalk {
    std::uint64_t count = 0;
    const fs::path& worktree;
    std::vector<std::string>& nested;
    std::vector<std::string>& unreadable;
    // Paths gone, or no longer a file or link, when they came to be staged: left to `apply_path`
    // once the walk is done.
    std::vector<std::string>& changed;
    const SnapshotBudget& budget;
    Clock::time_point started;
    const CancelFlag& cancel;
    const Progress& progress;
    std::uint64_t& last_reported;
    bool cancelled = false;
    bool over_budget = false;
    std::vector<std::string> too_large;
    // Names git will not record, left out with a warning once.
    std::vector<std::string> refused;
    Clock::time_point last_report;
    std::optional<std::string> last_path;

    ColdWalk(const fs::path& worktree, std::vector<std::string>& nested, std::vector<std::string>& unreadable,
             std::vector<std::string>& changed, const SnapshotBudget& budget, Clock::time_point started,
             const CancelFlag& cancel, const Progress& progress, std::uint64_t& last_reported)
        : worktree(worktree), nested(nested), unreadable(unreadable), changed(changed), budget(budget), started(started),
          cancel(cancel), progress(progress), last_reported(last_reported), last_report(started) {}

    void reset() {
        count = 0;
        cancelled = false;
        over_budget = false;
        too_large.clear();
        last_path.reset();
        last_report = Clock::now();
    }

    int run(std::string_view path) {
        on_walk_path(path);
        ++count;
        if (cancel.load()) {
            cancelled = true;
            return -1;
        }
        if (over(budget, count, started)) {
            over_budget = true;
            return -1;
        }
        for (const std::string& prefix : nested)
            if (starts_with_components(path, prefix)) return 1;
        if (offered_as_repository(path)) {
            // Staging it would fail the whole add-all (libgit2 refuses a folder that is no real
            // submodule), so its files join the backfill as plain files instead.
            nested.emplace_back(path.substr(0, path.size() - 1));
            return 1;
        }
        for (const std::vector<std::string>* skipped : {&unreadable, &changed})
            for (const std::string& skip : *skipped)
                if (same_components(path, skip)) return 1;
        struct stat st {};
        const bool stands = ::lstat(on_disk(worktree, path).c_str(), &st) == 0;
        // Gone (an editor's swap file, build output), or now a folder or a FIFO: libgit2 would fail
        // the whole walk on it, or wait on the FIFO. Unless the work tree itself is gone, it is a change.
        const bool gone = !stands && (errno == ENOENT || errno == ENOTDIR);
        if ((gone || (stands && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))) && files::is_folder(worktree)) {
            changed.emplace_back(path);
            return 1;
        }
        if (stands && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) >= MAX_SNAPSHOT_FILE_BYTES) {
            too_large.emplace_back(path);
            return 1;
        }
        const auto now = Clock::now();
        if (count > last_reported && now - last_report >= SNAPSHOT_REPORT_EVERY) {
            if (progress) progress(count, std::nullopt);
            last_reported = count;
            last_report = now;
        }
        last_path = std::string(path);
        return 0;
    }
};

// What a path that vanished, or became a folder, between the walk's look and its staging fails
// libgit2's add with.
bool changed_mid_walk(const libgit::Error& error) {
    return error.code == GIT_ENOTFOUND || error.code == GIT_EDIRECTORY;
}

// `short_of_descriptors`: the file could not be opened for want of a descriptor, which says
// nothing of the file.
enum class ReadCheck { unreadable, read_in_full, not_a_file, short_of_descriptors };

// Whether a regular file can be read to the end of the size its metadata gives.
ReadCheck read_whole(const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ReadCheck::not_a_file;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return platform::is_descriptor_shortage(errno) ? ReadCheck::short_of_descriptors : ReadCheck::unreadable;
    char buffer[64 * 1024];
    std::uint64_t total = 0;
    bool failed = false;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        total += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    if (failed || total < static_cast<std::uint64_t>(st.st_size)) return ReadCheck::unreadable;
    return ReadCheck::read_in_full;
}

// Whether opening `file` finds nothing there, whatever a look at it answered: exfat-fuse answers a
// look at a spelling from the entry it kept for it after the file went under another one.
bool gone_on_open(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == ENOENT || errno == ENOTDIR;
}

// A libgit2 error in libgit2's form for a failure of our own staging.
libgit::Error os_error(std::string message) {
    libgit::Error out;
    out.klass = GIT_ERROR_OS;
    out.message = std::move(message);
    return out;
}

// The failure of a file that could not be read for want of a descriptor: it stops the snapshot,
// where an unreadable file would be left out (and count as deleted).
libgit::Error short_of_descriptors_for(const std::string& path) {
    return os_error(fmt::format("could not read {}: {}", libgit::path_text(path), std::strerror(EMFILE)));
}

// After libgit2's add of `path` failed with `error`: the failure to stop the snapshot with when the
// process lacked a descriptor (libgit2's text says so, or a read of the file now lacks one too),
// else none, with what that read found in `read` (`unreadable` when no read was made: the failure
// was not the system's, or the file was not found).
std::optional<libgit::Error> add_lacked_a_descriptor(const libgit::Error& error, const fs::path& worktree,
                                                     const std::string& path, ReadCheck& read) {
    read = ReadCheck::unreadable;
    if (error.klass != GIT_ERROR_OS) return std::nullopt;
    if (platform::ends_in_descriptor_shortage(error.message)) return error;
    if (error.code == GIT_ENOTFOUND) return std::nullopt;
    read = read_whole(on_disk(worktree, path));
    if (read == ReadCheck::short_of_descriptors) return short_of_descriptors_for(path);
    return std::nullopt;
}

// How libgit2's own add of one path ended.
enum class LibgitAdd { added, changed, unreadable, unsteady, refused, failed };

// libgit2's add by path, with the walk's ways around a failure: a path that changed between the
// walk's look and the add is a change; a name git will not record is refused; a file that cannot
// be read is left out; one read in full since is added once more, and when that fails too the file
// keeps changing while it is read (a growing log): its entry stays as it was.
LibgitAdd add_by_libgit2(git_index* index, const fs::path& worktree, const std::string& path, libgit::Error& error) {
    if (refused_by_git(worktree, path)) return LibgitAdd::refused;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int rc = add_bypath(index, path);
        if (rc >= 0) return LibgitAdd::added;
        error = libgit::error(rc);
        if (changed_mid_walk(error) && files::is_folder(worktree)) return LibgitAdd::changed;
        if (refuses_the_name(error)) return LibgitAdd::refused;
        if (error.klass != GIT_ERROR_OS || error.code == GIT_ENOTFOUND) return LibgitAdd::failed;
        ReadCheck read = ReadCheck::unreadable;
        if (auto shortage = add_lacked_a_descriptor(error, worktree, path, read)) {
            error = std::move(*shortage);
            return LibgitAdd::failed;
        }
        if (read == ReadCheck::unreadable) return LibgitAdd::unreadable;
        if (attempt == 0)
            logging::info(SNAPSHOT_LOG, fmt::format("checkpoint snapshot read {} in full and walks again in {}", utf8::debug_quoted(path),
                                           quoted(worktree)));
    }
    return LibgitAdd::unsteady;
}


// The comparison's records as libgit2's add-all offers them to the walk: ignored entries left
// out, and a path deleted and added back as another kind (a file that became a link) one offer, as
// libgit2 answers a type change there. `exists`: the work tree holds the path. An offer points at
// its record's path, which the walk may take once it has judged it.
struct Offer {
    std::string* path;
    bool exists;
};

std::vector<Offer> offers_of(std::vector<WorkTreeDelta>& deltas) {
    std::vector<Offer> out;
    out.reserve(deltas.size());
    for (std::size_t i = 0; i < deltas.size(); ++i) {
        WorkTreeDelta& delta = deltas[i];
        if (delta.status == GIT_DELTA_IGNORED) continue;
        if (delta.status == GIT_DELTA_DELETED && i + 1 < deltas.size() && deltas[i + 1].status == GIT_DELTA_ADDED &&
            deltas[i + 1].path == delta.path) {
            out.push_back(Offer{&deltas[i + 1].path, true});
            ++i;
            continue;
        }
        out.push_back(Offer{&delta.path, delta.status != GIT_DELTA_DELETED});
    }
    return out;
}

// Where staging the walk's paths stopped: the path and libgit2's error.
struct StagingStop {
    std::string path;
    libgit::Error error;
};

// Stages the paths the walk let through: read, hashed and stored on several threads where the
// entries come out as libgit2's add would make them (`stages_alike`), else, and for a name
// libgit2 must judge, by libgit2's add. A path that changed meanwhile joins `walk.changed`, one
// that cannot be read `walk.unreadable` (with a warning); a file that kept changing while it was
// read keeps its entry, and a name git will not record is left out, each with a warning: neither
// stops the snapshot of the rest.
// The paths are taken, not copied: a whole walk of a large fresh folder stages every one of them.
std::optional<StagingStop> stage_walked(git_repository* repo, git_index* index, const fs::path& worktree, ColdWalk& walk,
                                        std::vector<std::string> paths, bool alike,
                                        const std::function<void(std::uint64_t)>& progress) {
    const auto skipped = [&](const std::string& path) {
        logging::warn(SNAPSHOT_LOG, fmt::format("checkpoint snapshot skipped a file it could not read in {}: {}", quoted(worktree),
                                       utf8::debug_quoted(path)));
        walk.unreadable.push_back(path);
    };
    // The paths libgit2 must stage moved out, the rest kept in place and in order.
    std::vector<std::string> libgit2s;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (!alike || needs_libgit2(paths[i])) {
            libgit2s.push_back(std::move(paths[i]));
        } else {
            if (kept != i) paths[kept] = std::move(paths[i]);
            ++kept;
        }
    }
    paths.resize(kept);
    const std::vector<std::string> own = std::move(paths);
    if (!own.empty()) {
        auto staged = stage_files(repo, index, worktree, own, StageOptions{false, progress});
        if (!staged) return StagingStop{staged.error().path, staged.error().error};
        for (std::size_t i = 0; i < own.size(); ++i) {
            switch ((*staged)[i]) {
                case Staged::added:
                case Staged::unchanged: break;
                case Staged::changed: walk.changed.push_back(own[i]); break;
                case Staged::unreadable: skipped(own[i]); break;
                case Staged::unsteady: warn_kept(worktree, own[i]); break;
            }
        }
    }
    for (const std::string& path : libgit2s) {
        libgit::Error error;
        switch (add_by_libgit2(index, worktree, path, error)) {
            case LibgitAdd::added: break;
            case LibgitAdd::changed: walk.changed.push_back(path); break;
            case LibgitAdd::unreadable: skipped(path); break;
            case LibgitAdd::unsteady: warn_kept(worktree, path); break;
            case LibgitAdd::refused:
                leave_out_refused(index, worktree, path);
                walk.refused.push_back(path);
                break;
            case LibgitAdd::failed: return StagingStop{path, error};
        }
    }
    return std::nullopt;
}

// The regular files of one nested repository (work-tree-relative), walked with the walker's
// rules, added to `out`. Answers false when the flag stopped the walk. Fails with the system's text
// when a folder could not be opened for want of a descriptor: passed over, its files would keep
// their entries as they were, and a new one would be missing.
tolvane::Result<bool> collect_nested_files(const fs::path& worktree, const std::string& prefix, const CancelFlag& cancel,
                                           std::uint64_t count, Clock::time_point started, std::vector<std::string>& out) {
    dir_walk::Options options;
    const std::size_t prefix_depth = components(prefix).size();
    options.filter_entry = [&](const dir_walk::Entry& e) {
        if (e.name == ".git" || tolvane_ignore::is_junk_name(e.name)) return false;
        if (e.type == dir_walk::FileType::dir && prefix_depth + e.depth >= TOO_DEEP_FOLDER) {
            warn_too_deep(worktree, prefix + "/" + e.relative.generic_string());
            return false;
        }
        return true;
    };
    bool cancelled = false;
    std::optional<std::string> shortage;
    dir_walk::walk(
        on_disk(worktree, prefix), options,
        [&](const dir_walk::Entry& e) {
            if (cancel.load()) {
                logging::info(SNAPSHOT_LOG, fmt::format("Checkpoint snapshot for {} cancelled mid-backfill after {} files in {}ms",
                                               quoted(worktree), count, files::whole_ms(Clock::now() - started)));
                cancelled = true;
                return dir_walk::Control::stop;
            }
            if (e.type == dir_walk::FileType::file) out.push_back(prefix + "/" + e.relative.generic_string());
            return dir_walk::Control::go_on;
        },
        [&](const std::string& error) {
            shortage = listing_shortage(error);
            return shortage ? dir_walk::Control::stop : dir_walk::Control::go_on;
        });
    if (shortage) return tolvane::fail(std::move(*shortage));
    return !cancelled;
}

// The entries below the nested repository `prefix` whose file is gone from the work tree (removed,
// renamed away, now a folder, a link or a FIFO, or beneath what is a file now), taken out of the index: the backfill
// only adds what stands, and a kept entry would have the snapshot hold a file the folder no longer
// has (which a restore to it, or a session made from it, would bring back). `collected` are the
// files the backfill's walk found there; an entry hidden from the work tree stays, as everywhere.
void drop_vanished_nested_entries(git_index* index, const fs::path& worktree, const std::string& prefix,
                                  std::span<const std::string> collected) {
    const std::unordered_set<std::string_view> standing(collected.begin(), collected.end());
    const std::string below = prefix + "/";
    std::size_t at = 0;
    if (git_index_find_prefix(&at, index, below.c_str()) != 0) return;
    std::vector<std::string> gone;
    for (std::size_t i = at, n = git_index_entrycount(index); i < n; ++i) {
        const git_index_entry* e = git_index_get_byindex(index, i);
        if (!e || !e->path || !std::string_view(e->path).starts_with(below)) break;
        if (standing.count(e->path) || is_hidden(*e)) continue;
        struct stat st {};
        const bool stands = ::lstat(on_disk(worktree, e->path).c_str(), &st) == 0;
        // A link, a FIFO or a socket there now is no file of the folder's either: the backfill
        // records only regular files.
        if ((!stands && (errno == ENOENT || errno == ENOTDIR)) || (stands && !S_ISREG(st.st_mode)))
            gone.emplace_back(e->path);
    }
    for (const std::string& path : gone) git_index_remove_bypath(index, path.c_str());
}

void warn_backfill(const std::string& path, const libgit::Error& error) {
    logging::warn(SNAPSHOT_LOG, fmt::format("backfill add_path failed for {}: {} (class={})", utf8::debug_quoted(path), shown(error.message),
                                   libgit::class_name(error.klass)));
}

bool too_large_now(const fs::path& worktree, const std::string& path) {
    struct stat st {};
    return ::lstat(on_disk(worktree, path).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<std::uint64_t>(st.st_size) >= MAX_SNAPSHOT_FILE_BYTES;
}

// Adds the nested repositories' files as plain files of the outer tree: a file of MAX_SNAPSHOT_FILE_BYTES
// or more leaves the index, one that cannot be added is left out with a warning. A file whose
// entry still holds its stat data is not read again. Answers whether the index changed. Fails with
// the system's text when a file could not be read for want of a descriptor: left out, it would
// keep its entry as it was (or, new, be missing).
tolvane::Result<bool> backfill_nested_files(git_repository* repo, git_index* index, const fs::path& worktree,
                           const std::vector<std::string>& paths, bool alike, std::uint64_t& count,
                           const Progress& progress) {
    bool touched = false;
    std::vector<std::string> own, libgit2s;
    for (const std::string& path : paths) (alike && !needs_libgit2(path) ? own : libgit2s).push_back(path);
    if (!own.empty()) {
        const std::uint64_t before = count;
        const auto report = [&](std::uint64_t handled) {
            if (progress) progress(before + handled, std::nullopt);
        };
        auto staged = stage_files(repo, index, worktree, own, StageOptions{true, report});
        if (!staged && platform::ends_in_descriptor_shortage(staged.error().error.message))
            return tolvane::fail(staged.error().error.text());
        if (!staged) {
            // Nothing was added: each file goes to libgit2's add, which tells its own failure.
            warn_backfill(staged.error().path, staged.error().error);
            libgit2s.insert(libgit2s.end(), own.begin(), own.end());
        } else {
            for (std::size_t i = 0; i < own.size(); ++i) {
                switch ((*staged)[i]) {
                    case Staged::added:
                        touched = true;
                        ++count;
                        break;
                    case Staged::unchanged: ++count; break;
                    case Staged::changed:
                        if (too_large_now(worktree, own[i])) {
                            git_index_remove_bypath(index, own[i].c_str());
                            touched = true;
                        } else {
                            warn_backfill(own[i], os_error("the file is gone, or is no file now"));
                        }
                        break;
                    case Staged::unreadable: warn_backfill(own[i], os_error("the file could not be read")); break;
                    case Staged::unsteady: warn_kept(worktree, own[i]); break;
                }
            }
        }
    }
    auto last_report = Clock::now();
    for (const std::string& path : libgit2s) {
        touched = true;
        if (too_large_now(worktree, path)) {
            git_index_remove_bypath(index, path.c_str());
            continue;
        }
        if (refused_by_git(worktree, path)) {
            leave_out_refused(index, worktree, path);
            continue;
        }
        if (int rc = add_bypath(index, path); rc < 0) {
            const libgit::Error error = libgit::error(rc);
            ReadCheck read = ReadCheck::unreadable;
            if (auto shortage = add_lacked_a_descriptor(error, worktree, path, read)) return tolvane::fail(shortage->text());
            if (refuses_the_name(error))
                leave_out_refused(index, worktree, path);
            else
                warn_backfill(path, error);
            continue;
        }
        ++count;
        const auto now = Clock::now();
        if (now - last_report >= SNAPSHOT_REPORT_EVERY) {
            if (progress) progress(count, std::nullopt);
            last_report = now;
        }
    }
    return touched;
}

// The `.git` entry of a folder makes it a repository: a folder (links followed), or a file whose
// text starts "gitdir:". Only the first line of a regular file is read (never through a link, never
// waiting on a pipe), so a huge or special `.git` costs nothing.
bool holds_repository(const fs::path& folder) {
    const fs::path dot_git = folder / ".git";
    if (files::is_folder(dot_git)) return true;
    const auto line = gitignore::read_git_file_line(dot_git);
    return line && utf8::valid(*line) && line->starts_with("gitdir:");
}

// What the pre-scan finds: nested repositories and folders too deep for libgit2 (work-tree-relative,
// in walk order); the insides of both are not walked.
struct WorkTreeScan {
    std::vector<std::string> nested;
    std::vector<std::string> too_deep;
    // Every link the walk met outside ignored folders: libgit2 may have taken one for ignored.
    std::vector<std::string> links;
    // The system's text for a folder the walk could not list for want of a descriptor: what it
    // found then lacks what that folder holds.
    std::optional<std::string> shortage;
};

// Walks the work tree as the pre-scan does; `within`, when set, prunes every entry it answers false
// for (the scan's own rules come first), so a walk can be kept to the parts of the tree it must see.
WorkTreeScan scan_work_tree(const fs::path& worktree, const CancelFlag& cancel,
                            const std::function<bool(const dir_walk::Entry&)>& within = {}) {
    WorkTreeScan scan;
    dir_walk::Options options;
    options.filter_entry = [&](const dir_walk::Entry& e) {
        if (e.name == ".git") return false;
        if (tolvane_ignore::is_junk_name(e.name)) return false;
        if (within && !within(e)) return false;
        if (e.type == dir_walk::FileType::symlink) scan.links.push_back(e.relative.generic_string());
        if (e.type != dir_walk::FileType::dir) return true;
        const std::string relative = e.relative.generic_string();
        if (e.depth >= TOO_DEEP_FOLDER) {
            scan.too_deep.push_back(relative);
            return false;
        }
        if (holds_repository(e.path)) {
            if (!relative.empty()) scan.nested.push_back(relative);
            return false;
        }
        return true;
    };
    const auto stop_when_cancelled = [&] { return cancel.load() ? dir_walk::Control::stop : dir_walk::Control::go_on; };
    dir_walk::walk(
        worktree, options, [&](const dir_walk::Entry&) { return stop_when_cancelled(); },
        [&](const std::string& error) {
            scan.shortage = listing_shortage(error);
            return scan.shortage ? dir_walk::Control::stop : stop_when_cancelled();
        });
    return scan;
}

// The folders the index holds entries in, each once. The index is sorted, so the entries below a
// folder sit together and a folder is new exactly where a path leaves its predecessor's.
std::vector<std::string> tracked_folders(git_index* index) {
    std::vector<std::string> out;
    std::string_view previous;
    const std::size_t n = git_index_entrycount(index);
    for (std::size_t i = 0; i < n; ++i) {
        const git_index_entry* e = git_index_get_byindex(index, i);
        if (!e) continue;
        const std::string_view path = e->path;
        std::size_t common = 0;
        while (common < path.size() && common < previous.size() && path[common] == previous[common]) ++common;
        for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
            if (slash >= common) out.emplace_back(path.substr(0, slash));
        previous = path;
    }
    return out;
}

// Whether a `.git` entry sits in the folder, by one look at its metadata (links not followed).
bool has_dot_git(const fs::path& folder) {
    struct stat st {};
    return ::lstat((folder / ".git").c_str(), &st) == 0;
}

// The folders the index holds entries in that hold a `.git` entry, one look each; and the
// submodule links whose folder holds one (a git of the agent's or the user's staged a nested
// repository so: libgit2 compares only the link's commit, never entering the folder).
std::vector<std::string> tracked_folders_with_dot_git(const fs::path& worktree, git_index* index) {
    std::vector<std::string> out;
    for (std::string& folder : tracked_folders(index))
        if (has_dot_git(on_disk(worktree, folder))) out.push_back(std::move(folder));
    const std::size_t n = git_index_entrycount(index);
    for (std::size_t i = 0; i < n; ++i) {
        const git_index_entry* e = git_index_get_byindex(index, i);
        if (e && e->path && e->mode == GIT_FILEMODE_COMMIT && has_dot_git(on_disk(worktree, e->path)))
            out.emplace_back(e->path);
    }
    return out;
}

// A nested repository's files stand for it in the outer tree, never a submodule link: a link
// another git staged at its folder leaves the index (all stages). Answers whether one did.
bool drop_link_at(git_index* index, const std::string& prefix) {
    bool dropped = false;
    for (int stage = 0; stage <= 3; ++stage) {
        const git_index_entry* e = git_index_get_bypath(index, prefix.c_str(), stage);
        if (!e || e->mode != GIT_FILEMODE_COMMIT) continue;
        if (git_index_remove(index, prefix.c_str(), stage) == 0) dropped = true;
    }
    return dropped;
}

// The pre-scan's answers from the comparison libgit2 has just made, instead of a second walk of
// the whole tree. libgit2 already went into every folder the scan would, save three kinds, and
// reported every untracked or ignored entry of them with its type; so only these are walked, with
// the scan's own rules, which decide as before whether the scan would have reached them:
// - the folders it did not go into (reported whole: ignored ones, which the scan's ignore rules
//   may still enter, and ones holding a `.git` entry): walked whole;
// - the folders it went into without looking for a `.git` entry (those holding tracked files)
//   that do hold one (`tracked_with_dot_git`), and every untracked or ignored link: walked to,
//   nothing more.
// The walk reads only the folders on the way to these, so an unchanged tree costs one look per
// tracked folder.
WorkTreeScan scan_beside_comparison(const fs::path& worktree, const std::vector<WorkTreeDelta>& deltas,
                                    const std::vector<std::string>& tracked_with_dot_git, const CancelFlag& cancel) {
    std::unordered_set<std::string> whole, points, on_the_way;
    for (const WorkTreeDelta& delta : deltas) {
        if (delta.status != GIT_DELTA_UNTRACKED && delta.status != GIT_DELTA_IGNORED) continue;
        if (offered_as_repository(delta.path)) {
            whole.insert(delta.path.substr(0, delta.path.size() - 1));
        } else if (delta.worktree_mode == GIT_FILEMODE_LINK) {
            points.insert(delta.path);
        }
    }
    points.insert(tracked_with_dot_git.begin(), tracked_with_dot_git.end());
    if (whole.empty() && points.empty()) return {};
    for (const auto* set : {&whole, &points})
        for (const std::string& path : *set)
            for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
                on_the_way.insert(path.substr(0, slash));
    std::unordered_set<std::string> inside_whole;
    return scan_work_tree(worktree, cancel, [&](const dir_walk::Entry& e) {
        std::string relative = e.relative.generic_string();
        const std::size_t slash = relative.rfind('/');
        const bool below_whole = slash != std::string::npos && inside_whole.count(relative.substr(0, slash));
        if (!below_whole && !whole.count(relative) && !points.count(relative) && !on_the_way.count(relative))
            return false;
        if (e.type == dir_walk::FileType::dir && (below_whole || whole.count(relative)))
            inside_whole.insert(std::move(relative));
        return true;
    });
}

// The links of the scan that the index lacks and git keeps (see `kept_by_git_rules`), outside the
// nested repositories. Fails as `kept_by_git_rules` does.
tolvane::Result<std::vector<std::string>> links_left_out(git_index* index, const fs::path& worktree, const WorkTreeScan& scan) {
    std::vector<std::string> out;
    for (const std::string& link : scan.links) {
        if (git_index_get_bypath(index, link.c_str(), 0)) continue;
        const bool nested = std::any_of(scan.nested.begin(), scan.nested.end(),
                                        [&](const std::string& prefix) { return starts_with_components(link, prefix); });
        if (nested) continue;
        auto kept = kept_by_git_rules(worktree, link);
        if (!kept) return tolvane::fail(kept.error());
        if (*kept) out.push_back(link);
    }
    return out;
}

// ---- the incremental scopes ----------------------------------------------------------------

struct SnapshotProgress {
    enum class Tick { go_on, over_budget, cancelled };

    const Progress& progress;
    std::uint64_t count = 0;
    const SnapshotBudget& budget;
    const CancelFlag& cancel;
    Clock::time_point started = Clock::now();
    Clock::time_point last_report = started;

    Tick tick() {
        ++count;
        if (cancel.load()) return Tick::cancelled;
        if (over(budget, count, started)) return Tick::over_budget;
        const auto now = Clock::now();
        if (now - last_report >= SNAPSHOT_REPORT_EVERY) {
            if (progress) progress(count, std::nullopt);
            last_report = now;
        }
        return Tick::go_on;
    }
};

SnapshotOutcome stopped(SnapshotProgress::Tick tick) {
    return outcome_of(tick == SnapshotProgress::Tick::cancelled ? SnapshotOutcome::Kind::cancelled
                                                                : SnapshotOutcome::Kind::over_budget);
}

// A listed path that could reach outside the work tree or name nothing: never touched.
bool unsafe_listed_path(std::string_view path) {
    if (path.empty() || path.front() == '/') return true;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return true;
        if (end == path.size()) return false;
        start = end + 1;
    }
}

bool has_git_component(std::string_view path) {
    for (std::string_view part : components(path))
        if (part == ".git") return true;
    return false;
}

std::vector<HeldEntry> hidden_entries_below(git_index* index, const std::string& prefix) {
    std::vector<HeldEntry> out;
    std::size_t pos = 0;
    if (git_index_find_prefix(&pos, index, prefix.c_str()) != 0) return out;
    const std::size_t n = git_index_entrycount(index);
    for (; pos < n; ++pos) {
        const git_index_entry* e = git_index_get_byindex(index, pos);
        if (!e || std::string_view(e->path).rfind(prefix, 0) != 0) break;
        if (is_hidden(*e)) out.push_back(HeldEntry{*e, e->path});
    }
    return out;
}

void apply_vanished(git_index* index, const std::string& path) {
    git_index_remove_bypath(index, path.c_str());
    std::string prefix;
    for (std::string_view part : components(path)) {
        prefix.append(part);
        prefix.push_back('/');
    }
    std::vector<HeldEntry> hidden;
    if (index_has_prefix(index, prefix)) hidden = hidden_entries_below(index, prefix);
    git_index_remove_directory(index, path.c_str(), 0);
    if (auto kept = keep_hidden_entries(index, hidden); !kept.ok())
        logging::warn(SNAPSHOT_LOG, fmt::format("snapshot couldn't keep the hidden entries under {}: {}", utf8::debug_quoted(path),
                                       shown(kept.error())));
}

// A file or link just staged at `path` where the index held a folder (a folder swapped for a link,
// say): the entries that folder held go, as git's add takes them out, since a tree holds no folder
// beside a file of one name. libgit2's add by path leaves them, and its tree write then records the
// old folder's files in place of the new file.
void drop_entries_below(git_index* index, const std::string& path) {
    if (index_has_prefix(index, path + "/")) git_index_remove_directory(index, path.c_str(), 0);
}

// Fails only when the file could not be read for want of a descriptor: its entry as it was would
// be a wrong answer.
tolvane::Status apply_file(git_repository* repo, git_index* index, const fs::path& worktree, const std::string& path,
                           const struct stat& st) {
    if (static_cast<std::uint64_t>(st.st_size) >= MAX_SNAPSHOT_FILE_BYTES) {
        git_index_remove_bypath(index, path.c_str());
        return {};
    }
    if (!git_index_get_bypath(index, path.c_str(), 0)) {
        int ignored = 0;
        if (git_status_should_ignore(&ignored, repo, path.c_str()) == 0 && ignored) {
            if (!S_ISLNK(st.st_mode)) return {};
            auto kept = kept_by_git_rules(worktree, path);
            if (!kept) return tolvane::fail(kept.error());
            if (!*kept) return {};
            if (refused_by_git(worktree, path)) {
                leave_out_refused(index, worktree, path);
                return {};
            }
            if (auto added = add_link(repo, index, worktree, path); !added.ok()) {
                if (platform::ends_in_descriptor_shortage(added.error())) return tolvane::fail(added.error());
                logging::warn(SNAPSHOT_LOG, fmt::format("incremental add of the link {} failed: {} \u2014 skipping",
                                               utf8::debug_quoted(path), shown(added.error())));
            } else {
                drop_entries_below(index, path);
            }
            return {};
        }
    }
    if (refused_by_git(worktree, path)) {
        leave_out_refused(index, worktree, path);
        return {};
    }
    on_listed_add(path);
    if (int rc = add_bypath(index, path); rc < 0) {
        const libgit::Error err = libgit::error(rc);
        ReadCheck read = ReadCheck::unreadable;
        if (auto shortage = add_lacked_a_descriptor(err, worktree, path, read)) return tolvane::fail(shortage->text());
        // The file went between the look and libgit2's open (or a folder that folds case answered
        // the look from a cached entry of a spelling removed since): it vanished, as the
        // comparison takes a file not found, and its stale entry goes.
        if (err.klass == GIT_ERROR_OS && (err.code == GIT_ENOTFOUND || gone_on_open(on_disk(worktree, path)))) {
            logging::debug(SNAPSHOT_LOG, fmt::format("checkpoint snapshot found {} gone as it was read: {}",
                                            utf8::debug_quoted(path), shown(err.message)));
            apply_vanished(index, path);
            return {};
        }
        // The path keeps its entry; a name git will not record and a file that kept changing while
        // libgit2 read it are told as the whole walk tells them.
        if (refuses_the_name(err)) {
            leave_out_refused(index, worktree, path);
        } else if (read != ReadCheck::unreadable) {
            warn_kept(worktree, path);
        } else {
            logging::warn(SNAPSHOT_LOG, fmt::format("incremental add_path failed for {}: {} (class={}) \u2014 skipping",
                                           utf8::debug_quoted(path), shown(err.message), libgit::class_name(err.klass)));
        }
        return {};
    }
    drop_entries_below(index, path);
    return {};
}

// The index's paths by their caseless key, made on first need and kept for one snapshot's listed
// paths: a path listed under a spelling the index lacks then costs no pass over every entry. An
// entry staged since is missing (its file stands, so it is never one to take out), and one taken
// out since is looked up again before it goes.
class CaselessEntries {
public:
    // The spellings of the index's files and folders the key of `path` takes (`key_of`); none where
    // each folder on the way to `path` tells case apart (`may_fold_on_the_way`), where no entry is
    // found otherwise.
    const std::vector<std::string>* find(git_index* index, const fs::path& worktree, const std::string& path) {
        if (!built_) {
            if (!may_fold_on_the_way(index, worktree, path)) return nullptr;
            built_ = true;
            const std::size_t n = git_index_entrycount(index);
            for (std::size_t i = 0; i < n; ++i) {
                const git_index_entry* e = git_index_get_byindex(index, i);
                if (!e || !e->path || is_hidden(*e)) continue;
                std::string spelled, key;
                for (const std::string_view part : components(e->path)) {
                    if (!spelled.empty()) {
                        spelled.push_back('/');
                        key.push_back('/');
                    }
                    spelled.append(part);
                    key.append(utf8::caseless_key(part));
                    auto& spellings = by_key_[key];
                    if (std::find(spellings.begin(), spellings.end(), spelled) == spellings.end()) spellings.push_back(spelled);
                }
            }
        }
        const auto it = by_key_.find(key_of(path));
        return it == by_key_.end() ? nullptr : &it->second;
    }

private:
    // Whether a folder on the way to `path` may fold case. Each name of it that stands and has a
    // letter to turn tells of its folder (found turned too, `may_stand_otherwise`); one that does
    // not stand leaves its folder to be told by the index (`may_fold`). A folder that folds case
    // may lie below one that does not (a mount, an ext4 folder made to fold case).
    bool may_fold_on_the_way(git_index* index, const fs::path& worktree, std::string_view path) {
        fs::path folder = worktree;
        std::string prefix;
        for (const std::string_view name : components(path)) {
            const fs::path next = folder / fs::path(std::string(name));
            struct stat st {};
            if (::lstat(next.c_str(), &st) != 0) {
                // Many listed paths gone from one folder look at it once.
                const auto [it, judged] = folds_.try_emplace(prefix, false);
                if (judged) it->second = may_fold(index, folder, prefix);
                return it->second;
            }
            if (may_stand_otherwise(folder, name)) return true;
            if (!S_ISDIR(st.st_mode)) return false;
            folder = next;
            prefix.append(name);
            prefix.push_back('/');
        }
        return false;
    }
    // Whether `folder` (the index's entries below it start with `prefix`, spelled as it stands) may
    // fold case: the first name in it among the index's first entries there that stands and has a
    // letter to turn is found turned too (`may_stand_otherwise`). A folder that tells case apart
    // answers no other spelling. With no such name, it may.
    static bool may_fold(git_index* index, const fs::path& folder, const std::string& prefix) {
        std::size_t at = 0;
        if (git_index_find_prefix(&at, index, prefix.c_str()) != 0) return true;
        const std::size_t n = std::min<std::size_t>(git_index_entrycount(index), at + 64);
        for (std::size_t i = at; i < n; ++i) {
            const git_index_entry* e = git_index_get_byindex(index, i);
            if (!e || !e->path) continue;
            const std::string_view below(e->path);
            if (!below.starts_with(prefix)) break;
            const auto parts = components(below.substr(prefix.size()));
            if (parts.empty()) continue;
            const std::string_view name = parts.front();
            struct stat st {};
            if (case_turned(name) == name || ::lstat((folder / fs::path(std::string(name))).c_str(), &st) != 0) continue;
            return may_stand_otherwise(folder, name);
        }
        return true;
    }
    // Each name of the path by its caseless key.
    static std::string key_of(std::string_view path) {
        std::string key;
        for (const std::string_view part : components(path)) {
            if (!key.empty()) key.push_back('/');
            key.append(utf8::caseless_key(part));
        }
        return key;
    }
    bool built_ = false;
    std::unordered_map<std::string, std::vector<std::string>> by_key_;
    std::unordered_map<std::string, bool> folds_;  // `may_fold` by the folder's prefix
};

// The entries the index holds for `path` (which it holds under no entry of that very spelling,
// nor below it) under other spellings the caseless key takes for it, whose own file or folder is
// gone too: they leave the index, as git's add takes them out. A folder that folds case answers a
// listed spelling for the entry's file while it stands, so a listed path found nowhere tells that
// file is gone; an entry whose own spelling is still found (a folder that tells case apart) stays.
void vanished_under_other_spellings(git_index* index, const fs::path& worktree, const std::string& path,
                                    CaselessEntries& entries) {
    const auto* others = entries.find(index, worktree, path);
    if (!others) return;
    for (const std::string& other : *others) {
        struct stat st {};
        if (other == path) continue;
        if (::lstat(on_disk(worktree, other).c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
            apply_vanished(index, other);
    }
}

// The index brought to `path` as it stands. A path that stands under another spelling only (a
// folder that folds case) leaves the index, and the spelling that stands is brought in its place,
// unless `said_deleted`: the comparison called the path deleted, and reports the spelling that
// stands apart. Fails only as
// `apply_file` does, or when a folder on the way could not be opened or listed for want of a
// descriptor.
tolvane::Status apply_path(git_repository* repo, git_index* index, const fs::path& worktree, const std::string& path,
                           bool said_deleted = false, CaselessEntries* caseless = nullptr) {
    if (unsafe_listed_path(path)) {
        logging::debug(SNAPSHOT_LOG, fmt::format("checkpoint snapshot left alone the listed path {}: not a plain path inside the work tree",
                                        utf8::debug_quoted(path)));
        return {};
    }
    if (has_git_component(path)) return {};
    if (const git_index_entry* e = git_index_get_bypath(index, path.c_str(), 0); e && is_hidden(*e)) return {};
    if (inside_too_deep_folder(path)) {
        git_index_remove_bypath(index, path.c_str());
        warn_too_deep(worktree, path);
        return {};
    }
    auto link = link_on_the_way(worktree, path, components(path).size() - 1);
    if (!link) return tolvane::fail(link.error());
    if (*link) {
        // Nothing beyond a link is read; an entry the index holds there goes, as git's add takes
        // it out (the folder it was in is gone).
        logging::warn(SNAPSHOT_LOG, fmt::format("checkpoint snapshot left alone the listed path {}: a folder on it is a link",
                                       utf8::debug_quoted(path)));
        git_index_remove_bypath(index, path.c_str());
        return {};
    }
    struct stat st {};
    if (::lstat(on_disk(worktree, path).c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            // A folder that folds case may answer a spelling from the entry the kernel keeps for it
            // (exfat-fuse keeps one for each spelling looked up): `readme.MD` still the file that
            // README.md was before it became a folder, so a path below it is not found though the
            // folders list it under their own spellings. That spelling is staged, as where a look
            // reaches it.
            if (!said_deleted) {
                auto spelled = spelling_on_disk(worktree, path);
                if (!spelled) return tolvane::fail(spelled.error());
                struct stat there {};
                if (*spelled && **spelled != path && ::lstat(on_disk(worktree, **spelled).c_str(), &there) == 0) {
                    apply_vanished(index, path);
                    return apply_path(repo, index, worktree, **spelled, false, caseless);
                }
            }
            const bool held = git_index_get_bypath(index, path.c_str(), 0) || index_has_prefix(index, path + "/");
            apply_vanished(index, path);
            if (!held) {
                CaselessEntries own;
                vanished_under_other_spellings(index, worktree, path, caseless ? *caseless : own);
            }
        }
        return {};
    }
    // A folder that folds case finds a path spelled otherwise than it stands: that spelling goes
    // from the index (git's add never records it), and a listed path is staged as it stands.
    auto spelled = spelling_on_disk(worktree, path);
    if (!spelled) return tolvane::fail(spelled.error());
    if (!*spelled || **spelled != path) {
        apply_vanished(index, path);
        if (*spelled && !said_deleted) return apply_path(repo, index, worktree, **spelled, false, caseless);
        return {};
    }
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return apply_file(repo, index, worktree, path, st);
    git_index_remove_bypath(index, path.c_str());
    return {};
}

// The name libgit2's tree write gives for an entry whose object it found invalid (not in the store,
// or not read): "failed to insert entry: invalid object specified - <name>". None for another text.
std::optional<std::string_view> invalid_object_name(std::string_view message) {
    constexpr std::string_view MARK = "failed to insert entry: invalid object specified - ";
    if (!message.starts_with(MARK)) return std::nullopt;
    return message.substr(MARK.size());
}

// The objects of the index's entries named `name` (a file's own name, as the tree write gives it).
// None when a folder of the index bears the name too: the tree write names a folder's tree alike,
// and that tree is not among the entries.
std::vector<git_oid> objects_of_entries_named(git_index* index, std::string_view name) {
    std::vector<git_oid> out;
    const std::size_t n = git_index_entrycount(index);
    for (std::size_t i = 0; i < n; ++i) {
        const git_index_entry* entry = git_index_get_byindex(index, i);
        if (!entry || !entry->path) continue;
        const auto parts = components(entry->path);
        if (parts.empty()) continue;
        if (std::find(parts.begin(), parts.end() - 1, name) != parts.end() - 1) return {};
        if (parts.back() == name) out.push_back(entry->id);
    }
    return out;
}

// `write_index_tree`, once more when libgit2's check of an object failed: it checks that the store
// holds each object a tree names, and answers one it could not read (its pack or loose file not
// opened for want of a descriptor) as an invalid object. An object the store lacks fails again; so
// does one still not read, and then the entries of the name libgit2 gives are looked for by hand:
// all in the store, the failure was the process's want of descriptors, and says so. libgit2's
// error, none when the tree was written.
std::optional<libgit::Error> write_tree_of(git_repository* repo, git_index* index, git_oid* tree,
                                           KeptTrees keep = KeptTrees::kept) {
    const auto write = [&] {
        return write_past_removed_object_folders([&] { return write_index_tree(repo, index, tree, keep); });
    };
    int rc = write();
    if (rc >= 0) return std::nullopt;
    libgit::Error failure = libgit::error(rc);
    if (failure.message.find("invalid object specified") == std::string::npos) return failure;
    rc = write();
    if (rc >= 0) return std::nullopt;
    failure = libgit::error(rc);
    if (const auto name = invalid_object_name(failure.message))
        if (auto shortage = for_want_of_descriptors(repo, failure.message, objects_of_entries_named(index, *name)))
            failure.message = std::move(*shortage);
    return failure;
}

// The index's tree, written to the repository; a failure is logged with the folder it was for.
tolvane::Result<git_oid> write_snapshot_tree(git_repository* repo, const fs::path& worktree, git_index* index) {
    git_oid tree{};
    if (auto failed = write_tree_of(repo, index, &tree)) {
        const libgit::Error& err = *failed;
        logging::warn(SNAPSHOT_LOG, fmt::format("incremental snapshot write_tree failed for {}: {} (class={})", quoted(worktree),
                                       shown(err.message), libgit::class_name(err.klass)));
        return tolvane::fail(err.text());
    }
    return tree;
}

// Whether `apply_path` would hand `path` to libgit2's add by path, as it stands now: a plain path
// outside `.git`, hidden and too deep folders and links on the way, to a regular file below the
// size limit or a link, tracked or not ignored. Changes nothing.
bool reaches_libgit2_add(git_repository* repo, git_index* index, const fs::path& worktree, const std::string& path) {
    if (unsafe_listed_path(path) || has_git_component(path) || inside_too_deep_folder(path)) return false;
    const git_index_entry* entry = git_index_get_bypath(index, path.c_str(), 0);
    if (entry && is_hidden(*entry)) return false;
    // A folder on the way not opened for want of a descriptor: the one-path way fails on it.
    if (auto link = link_on_the_way(worktree, path, components(path).size() - 1); !link || *link) return false;
    struct stat st {};
    if (::lstat(on_disk(worktree, path).c_str(), &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) ||
        static_cast<std::uint64_t>(st.st_size) >= MAX_SNAPSHOT_FILE_BYTES)
        return false;
    // Found under another spelling: the one-path way stages the spelling that stands.
    if (auto spelled = spelling_on_disk(worktree, path); !spelled || !*spelled || **spelled != path) return false;
    if (entry) return true;
    int ignored = 0;
    return git_status_should_ignore(&ignored, repo, path.c_str()) != 0 || !ignored;
}

// From this many listed paths their files are read and stored on several threads.
constexpr std::size_t STAGE_TOGETHER_FROM = 32;

// `said_deleted`: the paths of `paths` a comparison called deleted (see `apply_path`).
tolvane::Result<SnapshotOutcome> apply_paths_and_finalize(git_repository* repo, const fs::path& worktree, git_index* index,
                                                          SnapshotProgress& state, const std::vector<std::string>& paths,
                                                          const platform::FileSystemKind& kind,
                                                          const std::unordered_set<std::string>& said_deleted = {}) {
    UnwrittenChanges unwritten(index);
    // Many paths: those libgit2's add would stage are staged together (`stage_files`) where the
    // entries come out the same; one that staging did not add (gone, changed, unreadable) then
    // takes the one-path way, as every other path does.
    const bool together = paths.size() >= STAGE_TOGETHER_FROM && stages_alike(repo, index);
    std::vector<std::string> bulk;
    CaselessEntries caseless;
    for (const std::string& path : paths) {
        if (auto tick = state.tick(); tick != SnapshotProgress::Tick::go_on) return stopped(tick);
        const bool deleted = said_deleted.count(path) > 0;
        if (together && !deleted && !needs_libgit2(path) && reaches_libgit2_add(repo, index, worktree, path))
            bulk.push_back(path);
        else if (auto applied = apply_path(repo, index, worktree, path, deleted, &caseless); !applied)
            return tolvane::fail(log_snapshot_failure("add_path", worktree, applied.error()));
    }
    if (!bulk.empty()) {
        auto staged = stage_files(repo, index, worktree, bulk);
        if (!staged)
            logging::info(SNAPSHOT_LOG, fmt::format("snapshot stages {} path(s) one by one in {}: {}", bulk.size(), quoted(worktree),
                                           shown(staged.error().error.message)));
        for (std::size_t i = 0; i < bulk.size(); ++i) {
            if (staged && (*staged)[i] == Staged::added) {
                drop_entries_below(index, bulk[i]);
                continue;
            }
            if (auto applied = apply_path(repo, index, worktree, bulk[i], false, &caseless); !applied)
                return tolvane::fail(log_snapshot_failure("add_path", worktree, applied.error()));
        }
    }
    auto tree = write_snapshot_tree(repo, worktree, index);
    if (!tree) return tolvane::fail(tree.error());
    if (int rc = write_index(index); rc < 0) {
        const libgit::Error err = libgit::error(rc);
        logging::warn(SNAPSHOT_LOG, fmt::format("incremental snapshot index write failed for {}: {} (class={})", quoted(worktree),
                                       shown(err.message), libgit::class_name(err.klass)));
        return tolvane::fail(err.text());
    }
    date_index_back(index, worktree, kind.time_step);
    unwritten.written();
    return tree_outcome(*tree);
}

// The index file written again for the file status the write-back gave `kept` unchanged files
// (`keep_status_of_unchanged_files`) and nothing else, so the next snapshot hashes none of them. A
// failure (git's `index.lock` held by a git the user or the agent runs) costs the snapshot nothing:
// the file stays as it was, the status is dropped from memory, and the next snapshot takes it again.
void write_kept_status(git_index* index, const fs::path& worktree, std::size_t kept, std::chrono::seconds time_step) {
    if (int rc = git_index_write(index); rc < 0) {
        const libgit::Error err = libgit::error(rc);
        logging::info(SNAPSHOT_LOG, fmt::format("checkpoint snapshot left the index of {} as it was, without the file status "
                                                "of {} unchanged file(s): {}",
                                                quoted(worktree), kept, shown(err.message)));
        git_index_read(index, 1);
        return;
    }
    date_index_back(index, worktree, time_step);
}

// Nothing differs from the index, which was just read from its file: the file already holds what
// a write would put there, so only the tree is written (as git's status leaves an unchanged index
// alone; a write would only move the file's time), unless `kept` entries took their file's status.
tolvane::Result<SnapshotOutcome> tree_of_unchanged_index(git_repository* repo, const fs::path& worktree, git_index* index,
                                                         std::size_t kept,
                                                         std::chrono::seconds time_step) {
    auto tree = write_snapshot_tree(repo, worktree, index);
    if (!tree) return tolvane::fail(tree.error());
    if (kept > 0) write_kept_status(index, worktree, kept, time_step);
    return tree_outcome(*tree);
}

tolvane::Result<SnapshotOutcome> snapshot_paths(git_repository* repo, const SnapshotBudget& budget,
                                                const std::vector<std::string>& paths, const CancelFlag& cancel,
                                                const Progress& progress) {
    auto guard = lock_index();
    const auto worktree = worktree_of(repo);
    if (!worktree) return tolvane::fail(BARE);
    auto index = open_index(repo);
    if (!index.ok()) return tolvane::fail(index.error());
    const platform::FileSystemKind kind = platform::file_system_kind(*worktree);
    const ModesFromIndex modes(index->get(), kind);
    SnapshotProgress state{progress, 0, budget, cancel};
    return apply_paths_and_finalize(repo, *worktree, index->get(), state, paths, kind);
}

// The index compared with the work tree in parts, ignored entries included (folders as one entry
// each, never entered: they let the pre-scan's answers come from this comparison,
// `scan_beside_comparison`), and meanwhile, on a thread of its own, the look for the tracked
// folders' `.git` entries, which libgit2 goes past. Both only read the index, whose entry list is
// sorted here first (on first use by position). The too deep folders are hidden from libgit2.
struct ComparedTree {
    std::optional<libgit::Error> failure;
    std::vector<WorkTreeDelta> deltas;
    std::vector<std::string> tracked_with_dot_git;  // see `scan_beside_comparison`
    std::size_t hashed = 0;  // files libgit2 hashed: their entries' status did not settle them
};

// libgit2 hashes a file whose status differs from its entry's with the size its walk read: a file
// removed after that read fails to open (not found), and one that grew reads on past that size and
// fails its hash ("error reading file for hashing"). Both are edits made while the comparison ran,
// not a fault of the folder: compared again, the removal is a deletion and the grown file is read
// whole. A file that cannot be read fails every time, and the comparison fails as it did.
// A link libgit2 reads by its path once more, and one removed or moved away after its walk saw it
// fails that status read with "could not find '<path>' to stat" (its text for a path gone) under
// no code of its own: the same edit, a deletion once compared again.
// A folder libgit2 passed over that holds files (`UNLISTED_FOLDER`) may have been made and filled
// meanwhile too; compared again, it is read.
bool changed_under_its_hash(const CompareFailure& failed) {
    return failed.code == GIT_ENOTFOUND ||
           (failed.klass == GIT_ERROR_OS && failed.message.starts_with("could not find '")) ||
           (failed.klass == GIT_ERROR_OS && failed.message.starts_with("error reading file for hashing")) ||
           failed.message.starts_with(UNLISTED_FOLDER);
}
// A log written to every few milliseconds may grow under the hash once more; one written without
// pause fails each comparison, and is then left as it was recorded (`HeldAsUnchanged`).
constexpr int COMPARE_ATTEMPTS = 4;

// Files that changed under the comparison's hash however often it compared (a log written to
// without pause, whose entry holds no size, so each comparison hashes it) are held as unchanged
// (checkpoint/held_as_unchanged.h): they keep the entry the index last recorded, as the staging
// keeps a file that kept changing while it was read, and the next snapshot reads them again.
ComparedTree compare_beside_look(git_repository* repo, const fs::path& worktree, git_index* index) {
    ComparedTree out;
    git_index_get_byindex(index, 0);
    std::optional<std::vector<std::string>> looked;
    std::optional<tolvane::Result<std::vector<WorkTreeDelta>>> compared;
    CompareFailure failed;
    {
        std::jthread looking;
        try {
            looking = std::jthread([&] {
                try {
                    looked = tracked_folders_with_dot_git(worktree, index);
                } catch (...) {
                    // left to this thread below
                }
            });
        } catch (const std::system_error&) {
            // no thread to be had: looked for below
        }
        HeldAsUnchanged held(index);
        for (int attempt = 1;; ++attempt) {
            failed = CompareFailure{};
            compared = compare_index_to_workdir(repo, index, {too_deep_rule()}, {}, &failed, &out.hashed);
            if (compared->ok() || !changed_under_its_hash(failed) || !files::is_folder(worktree)) break;
            if (attempt < COMPARE_ATTEMPTS) {
                logging::info(SNAPSHOT_LOG, fmt::format("checkpoint snapshot compares {} again: a file changed while it was read ({})",
                                                        quoted(worktree), shown(failed.message)));
                continue;
            }
            // Each further failure holds the file it came at, once: the comparisons end.
            if (!held.hold(failed.path)) break;
            warn_kept(worktree, failed.path);
        }
    }
    out.tracked_with_dot_git = looked ? std::move(*looked) : tracked_folders_with_dot_git(worktree, index);
    auto& deltas = *compared;
    if (!deltas.ok()) {
        libgit::Error error;
        error.code = failed.code;
        error.klass = failed.klass;
        error.message = failed.message.empty() ? deltas.error() : failed.message;
        out.failure = std::move(error);
        return out;
    }
    out.deltas = std::move(deltas).value();
    return out;
}

// What the index-to-work-tree comparison of `reconcile` found, taken under the index lock: a
// failure text, a folder that only the whole walk can add
// (a repository of its own, or entries inside too deep folders), or the comparison itself.
struct Comparison {
    std::optional<std::string> failure;
    bool needs_whole_walk = false;
    libgit::Index index;
    platform::FileSystemKind file_system;
    ModesFromIndex modes;  // put back before the index is let go
    std::vector<WorkTreeDelta> deltas;
    std::vector<std::string> tracked_with_dot_git;  // see `scan_beside_comparison`
    std::size_t hashed = 0;                         // see `ComparedTree`
};

Comparison compare_with_index(git_repository* repo, const fs::path& worktree) {
    Comparison out;
    if (!git_repository_workdir(repo)) {
        out.failure = BARE;
        return out;
    }
    auto index = open_index(repo);
    if (!index.ok()) {
        out.failure = index.error();
        return out;
    }
    out.index = std::move(index).value();
    out.file_system = platform::file_system_kind(worktree);
    out.modes = ModesFromIndex(out.index.get(), out.file_system);
    // Entries inside too deep folders are the whole walk's to take out.
    if (has_too_deep_entries(out.index.get())) {
        out.needs_whole_walk = true;
        return out;
    }
    if (auto hidden = hide_too_deep_folders(repo); !hidden.ok()) {
        out.failure = hidden.error();
        return out;
    }
    ComparedTree compared = compare_beside_look(repo, worktree, out.index.get());
    if (compared.failure) {
        out.failure = compared.failure->text();
        return out;
    }
    out.deltas = std::move(compared.deltas);
    out.tracked_with_dot_git = std::move(compared.tracked_with_dot_git);
    out.hashed = compared.hashed;
    return out;
}

// The apply part of `reconcile`, under the same hold of the index lock as the comparison. None when
// the comparison met a folder that libgit2 takes for a repository of its own.
std::optional<tolvane::Result<SnapshotOutcome>> apply_comparison(git_repository* repo, const fs::path& worktree,
                                                                 Comparison& compared, const WorkTreeScan& scan,
                                                                 const SnapshotBudget& budget, const CancelFlag& cancel,
                                                                 const Progress& progress) {
    if (compared.failure) return tolvane::fail(*compared.failure);
    if (compared.needs_whole_walk) return std::nullopt;
    SnapshotProgress state{progress, 0, budget, cancel};
    std::vector<std::string> changed;
    std::unordered_set<std::string> said_deleted;
    for (const WorkTreeDelta& delta : compared.deltas) {
        if (delta.status == GIT_DELTA_IGNORED) continue;
        if (auto tick = state.tick(); tick != SnapshotProgress::Tick::go_on) return stopped(tick);
        if (offered_as_repository(delta.path)) return std::nullopt;
        if (delta.status == GIT_DELTA_DELETED) said_deleted.insert(delta.path);
        changed.push_back(delta.path);
    }
    // Only on this road, which writes the index: the whole walk compares again and keeps the status
    // itself.
    const std::size_t kept = keep_status_of_unchanged_files(compared.index.get(), worktree, compared.deltas,
                                                            compared.hashed, compared.file_system.time_step);
    compared.deltas.clear();
    auto links = links_left_out(compared.index.get(), worktree, scan);
    if (!links) return tolvane::fail(log_snapshot_failure("add_path", worktree, links.error()));
    for (std::string& link : *links) changed.push_back(std::move(link));
    if (changed.empty())
        return tree_of_unchanged_index(repo, worktree, compared.index.get(), kept, compared.file_system.time_step);
    return apply_paths_and_finalize(repo, worktree, compared.index.get(), state, changed, compared.file_system, said_deleted);
}

// One walk of the work tree, libgit2's comparison, whose answers stand in for the pre-scan's
// (`scan_beside_comparison`). Should the comparison fail or need the whole walk, the pre-scan runs
// as it always did, since its answer still decides between the whole walk and the failure.
tolvane::Result<SnapshotOutcome> snapshot_reconcile(git_repository* repo, const SnapshotBudget& budget,
                                                    const CancelFlag& cancel, const Progress& progress) {
    const auto worktree = worktree_of(repo);
    if (!worktree) return tolvane::fail(BARE);
    {
        auto guard = lock_index();
        Comparison compared = compare_with_index(repo, *worktree);
        const WorkTreeScan scan = compared.failure || compared.needs_whole_walk
                                      ? scan_work_tree(*worktree, cancel)
                                      : scan_beside_comparison(*worktree, compared.deltas, compared.tracked_with_dot_git, cancel);
        // Its answer decides whether the whole walk must take over: it cannot be trusted.
        if (scan.shortage) return tolvane::fail(log_snapshot_failure("pre-scan", *worktree, *scan.shortage));
        if (scan.nested.empty()) {
            if (cancel.load()) return outcome_of(SnapshotOutcome::Kind::cancelled);
            for (const std::string& folder : scan.too_deep) warn_too_deep(*worktree, folder);
            if (auto done = apply_comparison(repo, *worktree, compared, scan, budget, cancel, progress))
                return std::move(*done);
        }
    }
    return snapshot_cold(repo, budget, cancel, progress);
}

}  // namespace

git_index_entry HeldEntry::view() const {
    git_index_entry out = entry;
    out.path = path.c_str();
    return out;
}

std::string log_snapshot_git_err(std::string_view operation, const fs::path& worktree, const libgit::Error& error) {
    // A path of the work tree not found (the system's answer) vanished. libgit2 answers a folder it
    // could not open, for whatever reason, as one not found: one it lacked a descriptor for has
    // not vanished. Nor has an object of the store not found (a pack it could not open, or damage).
    if (error.code == GIT_ENOTFOUND && error.klass == GIT_ERROR_OS && !platform::ends_in_descriptor_shortage(error.message)) {
        logging::debug(SNAPSHOT_LOG, fmt::format("checkpoint snapshot {}: path vanished mid-walk for {}: {}", operation,
                                        quoted(worktree), shown(error.message)));
        return fmt::format("{}: {}", PATH_VANISHED, error.message);
    }
    logging::warn(SNAPSHOT_LOG, fmt::format("checkpoint snapshot {} failed for {}: {} (class={})", operation, quoted(worktree),
                                   shown(error.message), libgit::class_name(error.klass)));
    fs_telemetry::report_workspace_fs_outcome("snapshot", worktree, error.message, "failed");
    return error.text();
}

std::vector<std::string> find_nested_git_prefixes(const fs::path& worktree, const CancelFlag& cancel) {
    return scan_work_tree(worktree, cancel).nested;
}

bool links_a_nested_repository(git_repository* repo) {
    const auto worktree = worktree_of(repo);
    if (!worktree) return false;
    auto index = open_index(repo);
    if (!index.ok()) return false;
    const std::size_t n = git_index_entrycount(index->get());
    for (std::size_t i = 0; i < n; ++i) {
        const git_index_entry* e = git_index_get_byindex(index->get(), i);
        if (e && e->path && e->mode == GIT_FILEMODE_COMMIT && holds_repository(on_disk(*worktree, e->path))) return true;
    }
    return false;
}

tolvane::Result<std::vector<std::string>> leave_out_too_deep_folders(git_repository* repo) {
    libgit::init();
    const auto worktree = worktree_of(repo);
    if (!worktree) return tolvane::fail(BARE);
    if (auto hidden = hide_too_deep_folders(repo); !hidden.ok()) return tolvane::fail(hidden.error());
    // Ignored folders too: they are what a look at ignored files walks into.
    std::vector<std::string> found;
    dir_walk::Options options;
    options.git_ignore = options.ignore_files = options.git_global = options.git_exclude = options.parents = false;
    options.filter_entry = [&](const dir_walk::Entry& e) {
        if (e.name == ".git") return false;
        if (e.type == dir_walk::FileType::dir && e.depth >= TOO_DEEP_FOLDER) {
            found.push_back(e.relative.generic_string());
            return false;
        }
        return true;
    };
    dir_walk::walk(*worktree, options, [](const dir_walk::Entry&) { return dir_walk::Control::go_on; });
    return found;
}

tolvane::Status keep_hidden_entries(git_index* index, const std::vector<HeldEntry>& entries) {
    for (const HeldEntry& held : entries) {
        if (index_has_prefix(index, held.path + "/")) continue;
        if (git_index_get_bypath(index, held.path.c_str(), 0)) continue;
        bool folder_above = false;
        for (std::size_t slash = held.path.rfind('/'); slash != std::string::npos && slash > 0;
             slash = held.path.rfind('/', slash - 1)) {
            std::size_t at = 0;
            if (git_index_find(&at, index, held.path.substr(0, slash).c_str()) == 0) {
                folder_above = true;
                break;
            }
        }
        if (folder_above) continue;
        const git_index_entry entry = held.view();
        if (int rc = git_index_add(index, &entry); rc < 0) return tolvane::fail(libgit::error_text(rc));
    }
    return {};
}

tolvane::Result<SnapshotOutcome> snapshot_cold(git_repository* repo, const SnapshotBudget& budget,
                                               const CancelFlag& cancel, const Progress& progress) {
    libgit::init();
    if (!budget.max_elapsed) {
        if (const auto folder = worktree_of(repo)) {
            prewarm_cloud_folder(*folder, cancel, progress);
            if (cancel.load()) return outcome_of(SnapshotOutcome::Kind::cancelled);
        }
    }

    auto guard = lock_index();
    const auto found = worktree_of(repo);
    if (!found) return tolvane::fail(BARE);
    const fs::path& worktree = *found;
    auto opened = open_index(repo);
    if (!opened.ok()) return tolvane::fail(opened.error());
    git_index* index = opened->get();
    // An empty index: every tree the snapshot writes is new, and none is kept for later writes.
    const KeptTrees keep_trees = git_index_entrycount(index) == 0 ? KeptTrees::none : KeptTrees::kept;
    UnwrittenChanges unwritten(index);
    const platform::FileSystemKind kind = platform::file_system_kind(worktree);
    const ModesFromIndex modes(index, kind);
    const std::vector<HeldEntry> hidden = hidden_entries(index);
    if (cancel.load()) return outcome_of(SnapshotOutcome::Kind::cancelled);
    // Whether the index differs from its file: only then is the file written again.
    bool touched = false;
    if (auto left_out = hide_too_deep_folders(repo); !left_out.ok()) return tolvane::fail(left_out.error());
    touched = drop_too_deep_entries(index);

    // One walk of the folder, libgit2's comparison in parts, whose records also answer the
    // pre-scan's questions (`scan_beside_comparison`).
    const auto scan_started = Clock::now();
    ComparedTree compared = compare_beside_look(repo, worktree, index);
    if (compared.failure) return tolvane::fail(log_snapshot_git_err("add_all", worktree, *compared.failure));
    // The files libgit2 hashed and found unchanged keep the status they were hashed with.
    const std::size_t kept =
        keep_status_of_unchanged_files(index, worktree, compared.deltas, compared.hashed, kind.time_step);
    WorkTreeScan scan = scan_beside_comparison(worktree, compared.deltas, compared.tracked_with_dot_git, cancel);
    if (scan.shortage) return tolvane::fail(log_snapshot_failure("pre-scan", worktree, *scan.shortage));
    std::vector<std::string>& nested = scan.nested;
    if (cancel.load()) return outcome_of(SnapshotOutcome::Kind::cancelled);
    if (const auto took = files::whole_ms(Clock::now() - scan_started); took > 1000)
        logging::info(SNAPSHOT_LOG, fmt::format("checkpoint pre-scan for {} took {}ms, found {} nested git tree(s)", quoted(worktree),
                                       took, nested.size()));
    for (const std::string& folder : scan.too_deep) warn_too_deep(worktree, folder);

    // Each differing path offered to the walk in libgit2's order, as its add-all did: a deleted
    // one leaves the index at once, the others are staged together once all are offered.
    const auto started = Clock::now();
    std::vector<std::string> unreadable;
    std::vector<std::string> changed;
    std::uint64_t last_reported = 0;
    ColdWalk walk(worktree, nested, unreadable, changed, budget, started, cancel, progress, last_reported);
    walk.reset();
    std::vector<std::string> to_stage;
    std::optional<StagingStop> stop;
    {
        std::vector<Offer> offers = offers_of(compared.deltas);
        to_stage.reserve(offers.size());
        for (const Offer& offer : offers) {
            const int answer = walk.run(*offer.path);
            if (answer < 0) break;
            if (answer > 0) continue;
            touched = true;
            if (offer.exists) {
                to_stage.push_back(std::move(*offer.path));
            } else if (auto standing = stands_by_its_name(worktree, *offer.path); !standing) {
                stop = StagingStop{*offer.path, os_error(standing.error())};
                break;
            } else if (*standing) {
                // Called deleted, yet a file or link stands there (the walk looked): libgit2 answers
                // a folder it could not open (for want of a descriptor, say) as gone, and the file may
                // have come back since it looked. Removed, it would be deleted from the user's folder
                // by the next Save: it is staged by path once the walk is done.
                changed.push_back(std::move(*offer.path));
            } else if (int rc = git_index_remove_bypath(index, offer.path->c_str()); rc < 0) {
                stop = StagingStop{*offer.path, libgit::error(rc)};
                break;
            }
        }
    }
    // The records go before the files are read: in a fresh folder they hold every path once more.
    std::vector<WorkTreeDelta>().swap(compared.deltas);

    const auto elapsed = [&] { return files::whole_ms(Clock::now() - started); };
    if (walk.cancelled) {
        logging::info(SNAPSHOT_LOG, fmt::format("Checkpoint snapshot for {} cancelled after {} files in {}ms", quoted(worktree),
                                       walk.count, elapsed()));
        return outcome_of(SnapshotOutcome::Kind::cancelled);
    }
    if (walk.over_budget) {
        logging::warn(SNAPSHOT_LOG, fmt::format("Skipping checkpoint snapshot for {}: budget exceeded after {} files in {}ms",
                                       quoted(worktree), walk.count, elapsed()));
        return outcome_of(SnapshotOutcome::Kind::over_budget);
    }
    const bool alike = stages_alike(repo, index);
    if (!stop) {
        const auto report = [&](std::uint64_t handled) {
            if (progress) progress(walk.count + handled, std::nullopt);
        };
        // A file or link where the index held a folder: the folder's entries go (the comparison
        // leaves its hidden ones, and staging a path takes out nothing below it).
        for (const std::string& path : to_stage) drop_entries_below(index, path);
        stop = stage_walked(repo, index, worktree, walk, std::move(to_stage), alike, report);
    }
    if (stop) {
        logging::warn(SNAPSHOT_LOG, fmt::format("checkpoint snapshot add_all stopped at {} in {}", utf8::debug_quoted(stop->path),
                                       quoted(worktree)));
        return tolvane::fail(log_snapshot_git_err("add_all", worktree, stop->error));
    }

    if (!changed.empty()) {
        if (!files::is_folder(worktree)) return tolvane::fail(fmt::format("{}: the work tree is gone", PATH_VANISHED));
        for (const std::string& path : changed)
            if (auto applied = apply_path(repo, index, worktree, path); !applied)
                return tolvane::fail(log_snapshot_failure("add_all", worktree, applied.error()));
    }
    for (const std::string& path : walk.too_large) git_index_remove_bypath(index, path.c_str());
    auto links = links_left_out(index, worktree, scan);
    if (!links) return tolvane::fail(log_snapshot_failure("add_all", worktree, links.error()));
    for (const std::string& link : *links) {
        touched = true;
        if (refused_by_git(worktree, link)) {
            if (std::find(walk.refused.begin(), walk.refused.end(), link) == walk.refused.end())
                leave_out_refused(index, worktree, link);
            continue;
        }
        if (auto added = add_link(repo, index, worktree, link); !added.ok()) {
            if (platform::ends_in_descriptor_shortage(added.error()))
                return tolvane::fail(log_snapshot_failure("add_all", worktree, added.error()));
            logging::warn(SNAPSHOT_LOG, fmt::format("checkpoint snapshot couldn't add the link {}: {}", utf8::debug_quoted(link),
                                           shown(added.error())));
        } else {
            drop_entries_below(index, link);
        }
    }

    std::uint64_t count = walk.count;
    std::vector<std::string> nested_files;
    for (const std::string& prefix : nested) {
        // The folder may have been swapped for a link since the pre-scan found it.
        auto link = link_on_the_way(worktree, prefix, components(prefix).size());
        if (!link) return tolvane::fail(log_snapshot_failure("backfill", worktree, link.error()));
        if (*link) {
            logging::warn(SNAPSHOT_LOG, fmt::format("checkpoint snapshot left alone the nested repository {}: a folder on it is a link",
                                           utf8::debug_quoted(prefix)));
            continue;
        }
        const std::size_t first = nested_files.size();
        if (drop_link_at(index, prefix)) touched = true;
        auto collected = collect_nested_files(worktree, prefix, cancel, count, started, nested_files);
        if (!collected) return tolvane::fail(log_snapshot_failure("backfill", worktree, collected.error()));
        if (!*collected) return outcome_of(SnapshotOutcome::Kind::cancelled);
        const std::size_t entries = git_index_entrycount(index);
        drop_vanished_nested_entries(index, worktree, prefix, std::span(nested_files).subspan(first));
        if (git_index_entrycount(index) != entries) touched = true;
    }
    auto backfilled = backfill_nested_files(repo, index, worktree, nested_files, alike, count, progress);
    if (!backfilled) return tolvane::fail(log_snapshot_failure("backfill", worktree, backfilled.error()));
    if (*backfilled) touched = true;

    if (auto kept = keep_hidden_entries(index, hidden); !kept.ok()) return tolvane::fail(kept.error());

    git_oid tree{};
    if (auto failed = write_tree_of(repo, index, &tree, keep_trees))
        return tolvane::fail(log_snapshot_git_err("write_tree", worktree, *failed));
    // Nothing differs from the file the index was just read from: a write would only move its time.
    if (touched || !changed.empty() || !walk.too_large.empty()) {
        if (int rc = write_index(index); rc < 0)
            return tolvane::fail(log_snapshot_git_err("index write", worktree, libgit::error(rc)));
        date_index_back(index, worktree, kind.time_step);
    } else if (kept > 0) {
        write_kept_status(index, worktree, kept, kind.time_step);
    }
    unwritten.written();
    return tree_outcome(tree);
}

tolvane::Result<SnapshotOutcome> snapshot_tree_with(git_repository* repo, const SnapshotBudget& budget,
                                                    const SnapshotScope& scope, const CancelFlag& cancel,
                                                    const Progress& progress) {
    libgit::init();
    // What a killed write staged beside the work tree's entries goes first, and what stays is
    // never taken as a file of the work tree.
    (void)sweep_staging_journals(repo);
    auto out = [&] {
        switch (scope.kind) {
            case SnapshotScope::Kind::paths: return snapshot_paths(repo, budget, scope.paths, cancel, progress);
            case SnapshotScope::Kind::reconcile: return snapshot_reconcile(repo, budget, cancel, progress);
            case SnapshotScope::Kind::cold: break;
        }
        return snapshot_cold(repo, budget, cancel, progress);
    }();
    // A step that failed for want of descriptors (libgit2's text may hide it: an index it could
    // not open "no longer exists") fails with the system's text.
    if (!out.ok() && out.error().find(PATH_VANISHED) == std::string::npos) {
        if (auto shortage = for_want_of_descriptors(repo, out.error())) return tolvane::fail(std::move(*shortage));
    }
    // The next snapshot of this work tree opens a handle of its own: its index, as this one left
    // it, parsed ahead on the helper thread meanwhile.
    if (out.ok() && out->kind == SnapshotOutcome::Kind::tree) {
        git_index* index = nullptr;
        if (git_repository_index(&index, repo) == 0) {
            parse_index_ahead(index);
            git_index_free(index);
        } else {
            git_error_clear();
        }
    }
    return out;
}

tolvane::Result<SnapshotOutcome> snapshot_tree(git_repository* repo) {
    static const CancelFlag never{false};
    return snapshot_tree_with(repo, DEFAULT_SNAPSHOT_BUDGET, SnapshotScope{}, never, Progress{});
}

tolvane::Result<std::optional<libgit::Tree>> worktree_snapshot(git_repository* repo) {
    auto snapshot = snapshot_tree(repo);
    if (!snapshot.ok()) {
        if (snapshot.error().find(PATH_VANISHED) != std::string::npos) return std::optional<libgit::Tree>{};
        return tolvane::fail(snapshot.error());
    }
    if (snapshot->kind == SnapshotOutcome::Kind::over_budget) return tolvane::fail(FOLDER_TOO_LARGE);
    if (snapshot->kind == SnapshotOutcome::Kind::cancelled) return tolvane::fail("snapshot cancelled");
    git_tree* raw = nullptr;
    if (int rc = git_tree_lookup(&raw, repo, &snapshot->tree); rc < 0) return tolvane::fail(libgit::error_text(rc));
    return std::optional<libgit::Tree>(libgit::Tree(raw));
}

}  // namespace checkpoint
