// Writing a Save into the user's folder: the pre-write check, the batched write and its telemetry.
#include "sessions/folder_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "checkpoint/repo.h"
#include "fs_telemetry/fs_telemetry.h"
#include "home_writability/home_writability.h"
#include "home_writability/scan.h"
#include "logging/logging.h"
#include "platform/dirfd.h"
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

std::string no_copy_refusal(std::string_view name, const std::vector<std::string>& paths) {
    std::string listed;
    const std::size_t named = std::min(paths.size(), REFUSAL_PATHS_NAMED);
    for (std::size_t i = 0; i < named; ++i) {
        if (i > 0) listed += ", ";
        listed += libgit::path_text(paths[i]);
    }
    if (paths.size() > named) listed += ", and " + std::to_string(paths.size() - named) + " more";
    return refusal_head(name) + "saving would replace or delete files in your folder that Tolvane has no copy of: " +
           listed +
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

std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    while (true) {
        const std::size_t slash = path.find('/', at);
        parts.push_back(path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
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
    struct stat st {};         // its status (for file, link, folder, other)
    std::string blocked_at;    // empty, or the parent path that is a file, link or another kind
};

// Keeps the folders of the last path open, so paths in git's order (neighbours share parents)
// open each folder once.
class BeneathWalker {
public:
    explicit BeneathWalker(platform::Fd root) : root_(std::move(root)) {}

    bool opened() const { return root_.get() >= 0; }

    ReachedEntry reach(std::string_view path) {
        const std::vector<std::string_view> parts = path_components(path);
        std::size_t keep = 0;
        while (keep < open_.size() && keep + 1 < parts.size() && open_[keep].first == parts[keep]) ++keep;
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
                open_.emplace_back(name, platform::Fd(fd));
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
        entry.type = entry_type_at(entry.dir, entry.name, entry.st);
        return entry;
    }

private:
    int current() const { return open_.empty() ? root_.get() : open_.back().second.get(); }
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
    std::vector<std::pair<std::string, platform::Fd>> open_;
};

platform::Fd open_root(const std::filesystem::path& root) {
    auto opened = platform::open_folder(root);
    return opened ? std::move(opened.value()) : platform::Fd();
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

// ---- the folder-against-trees pass ----------------------------------------------------------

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

// Compares folder entries with what `base` and the merge commit hold.
class FolderComparison {
public:
    FolderComparison(git_repository* repo, git_tree* base, git_tree* merge) : repo_(repo), base_(base), merge_(merge) {}

    // Whether the folder holds at `path` what `base` or the merge commit holds there.
    bool matches(BeneathWalker& walker, const std::string& path) {
        const ReachedEntry entry = walker.reach(path);
        if (!entry.blocked_at.empty()) return parent_is_held(entry);
        switch (entry.type) {
            case EntryType::missing: return true;  // nothing to lose
            case EntryType::file: return file_held(entry.dir, entry.name, path, {base_, merge_});
            case EntryType::link: return link_held(entry.dir, entry.name, entry.st, path, {base_, merge_});
            case EntryType::folder: return folder_held(entry.dir, entry.name, path, 0);
            case EntryType::other:
            case EntryType::unreadable: return false;
        }
        return false;
    }

private:
    // A parent that is a file or a link: `base` holds it with that content (the merge turns it
    // into a folder).
    bool parent_is_held(const ReachedEntry& parent) {
        if (parent.type == EntryType::file) return file_held(parent.dir, parent.name, parent.blocked_at, {base_});
        if (parent.type == EntryType::link)
            return link_held(parent.dir, parent.name, parent.st, parent.blocked_at, {base_});
        return false;
    }

    // The ids of the entries of the given kind that `trees` hold at `path`.
    static std::vector<git_oid> held_ids(std::initializer_list<git_tree*> trees, const std::string& path, bool link) {
        std::vector<git_oid> ids;
        for (git_tree* tree : trees) {
            const std::optional<HeldEntry> held = held_at(tree, path);
            if (held && (link ? held->mode == GIT_FILEMODE_LINK : is_file_mode(held->mode))) ids.push_back(held->id);
        }
        return ids;
    }

    static bool among(const std::vector<git_oid>& ids, const git_oid& id) {
        for (const git_oid& held : ids)
            if (git_oid_equal(&held, &id)) return true;
        return false;
    }

    // Whether the regular file `name` in `dir` holds the content of one of the trees' file entries
    // at `path`. The file is opened without following a link and read through its own descriptor:
    // its bytes as they are first (equal bytes are held whatever a filter would do), then through
    // the folder repository's filters for `path` (`git_repository_hashfile`), as a snapshot stores it.
    bool file_held(int dir, const std::string& name, const std::string& path, std::initializer_list<git_tree*> trees) {
        const std::vector<git_oid> ids = held_ids(trees, path, false);
        if (ids.empty()) return false;
        const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        platform::Fd file(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
        const std::string through = "/proc/self/fd/" + std::to_string(fd);
        git_oid id{};
        if (git_odb_hashfile(&id, through.c_str(), GIT_OBJECT_BLOB) != 0) return false;
        if (among(ids, id)) return true;
        if (git_repository_hashfile(&id, repo_, through.c_str(), GIT_OBJECT_BLOB, path.c_str()) != 0) return false;
        return among(ids, id);
    }

    // Whether the link `name` in `dir` names the target one of the trees' link entries at `path`
    // holds (its target bytes hashed as a blob).
    bool link_held(int dir, const std::string& name, const struct stat& st, const std::string& path,
                   std::initializer_list<git_tree*> trees) {
        const std::vector<git_oid> ids = held_ids(trees, path, true);
        if (ids.empty()) return false;
        std::string target(std::size_t(st.st_size) + 1, '\0');
        while (true) {
            const ssize_t got = ::readlinkat(dir, name.c_str(), target.data(), target.size());
            if (got < 0) return false;
            if (std::size_t(got) < target.size()) {
                target.resize(std::size_t(got));
                break;
            }
            target.resize(target.size() * 2);
        }
        git_oid id{};
        if (git_odb_hash(&id, target.data(), target.size(), GIT_OBJECT_BLOB) != 0) return false;
        return among(ids, id);
    }

    // Every entry below the folder `name` in `dir` (walked without following links) is held by
    // `base` with its content; folders themselves hold nothing to lose.
    bool folder_held(int dir, const std::string& name, const std::string& path, int depth) {
        constexpr int DEEPEST_FOLDER_WALK = 256;
        if (depth > DEEPEST_FOLDER_WALK) return false;
        const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return false;
        platform::Fd folder(fd);
        const int listing_fd = ::dup(fd);
        if (listing_fd < 0) return false;
        DIR* listing = ::fdopendir(listing_fd);
        if (!listing) {
            ::close(listing_fd);
            return false;
        }
        std::vector<std::string> names;
        errno = 0;
        while (const dirent* item = ::readdir(listing)) {
            const std::string child(item->d_name);
            if (child != "." && child != "..") names.push_back(child);
        }
        const bool listed = errno == 0;
        ::closedir(listing);
        if (!listed) return false;
        for (const std::string& child : names) {
            const std::string child_path = path + "/" + child;
            struct stat st {};
            switch (entry_type_at(fd, child, st)) {
                case EntryType::missing: break;
                case EntryType::file:
                    if (!file_held(fd, child, child_path, {base_})) return false;
                    break;
                case EntryType::link:
                    if (!link_held(fd, child, st, child_path, {base_})) return false;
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

    git_repository* repo_;
    git_tree* base_;
    git_tree* merge_;
};

tolvane::Result<std::vector<std::string>> paths_without_a_copy(const tolvane_git::ProjectGit& git,
                                                               const std::string& base,
                                                               const std::string& merge_commit,
                                                               const TreeDelta& delta) {
    auto repo = checkpoint::open_repo(git.gitdir, git.worktree.string());
    if (!repo) return tolvane::fail(repo.error());
    auto base_tree = checkpoint::revparse_tree(repo->get(), base);
    if (!base_tree) return tolvane::fail(base_tree.error());
    auto merge_tree = checkpoint::revparse_tree(repo->get(), merge_commit);
    if (!merge_tree) return tolvane::fail(merge_tree.error());
    BeneathWalker walker(open_root(git.worktree));
    if (!walker.opened())
        return tolvane::fail("Couldn't open your folder to check it before writing: " +
                             platform::SysError{errno}.text());
    FolderComparison comparison(repo->get(), base_tree->get(), merge_tree->get());
    std::vector<std::string> differing;
    for (const std::string_view path : delta.paths()) {
        const std::string owned(path);
        if (!comparison.matches(walker, owned)) differing.push_back(owned);
    }
    return differing;
}

// ---- the write --------------------------------------------------------------------------------

tolvane::Status as_status(const tolvane::Result<std::string>& run) {
    if (run.ok()) return {};
    return tolvane::fail(run.error());
}

tolvane::Status remove_one_for_save(const std::filesystem::path& folder, const std::string& path) {
    const BeneathResult removal = remove_deleted_path(folder, path);
    switch (removal.outcome) {
        case BeneathOutcome::Done:
        case BeneathOutcome::Missing:
        case BeneathOutcome::ParentIsLink:
        case BeneathOutcome::ParentNotFolder:
        case BeneathOutcome::FinalIsFolder: return {};
        case BeneathOutcome::RefusedPath:
            return tolvane::fail("Failed to remove " + path +
                                 " on Save: the path is not one Tolvane writes into your folder");
        case BeneathOutcome::FinalIsLink:
        case BeneathOutcome::Failed: break;
    }
    if (deletion_settled_by_a_structural_change(folder / path)) return {};
    const std::string error = removal.error.empty() ? platform::SysError{removal.error_number}.text() : removal.error;
    return tolvane::fail("Failed to remove " + path + " on Save: " + error);
}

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

tolvane::Hook<BeneathResult(const std::filesystem::path&, std::string_view)> remove_deleted_path(
    [](const std::filesystem::path& folder, std::string_view path) { return remove_beneath(folder, path); });

tolvane::Hook<void(std::chrono::milliseconds)> home_write_sleep(
    [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); });

tolvane::Hook<void(std::string_view, const std::filesystem::path&, const tolvane::Status&,
                   const std::vector<std::string>&, std::uint32_t, const std::optional<std::string>&)>
    report_home_write(report_home_write_to_telemetry);

tolvane::Status check_folder_before_write(const tolvane_git::ProjectGit& git, const std::filesystem::path& worktree,
                                          std::string_view name, const std::string& base,
                                          const std::string& merge_commit, const TreeDelta& delta) {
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

    auto differing = paths_without_a_copy(git, base, merge_commit, delta);
    if (!differing) return tolvane::fail(refusal_head(name) + differing.error());
    if (!differing->empty()) {
        log_refused_paths(name, "that the folder holds and no snapshot or commit does", *differing);
        return tolvane::fail(no_copy_refusal(name, *differing));
    }
    return {};
}

tolvane::Status apply_tree_delta_to_home(const tolvane_git::ProjectGit& git, const std::string& merge_commit,
                                         const TreeDelta& delta) {
    const std::filesystem::path& folder = git.worktree;
    for (std::size_t begin = 0; begin < delta.changed.size(); begin += PATHS_PER_CHECKOUT) {
        const std::size_t end = std::min(delta.changed.size(), begin + PATHS_PER_CHECKOUT);
        std::vector<std::string> batch(delta.changed.begin() + std::ptrdiff_t(begin),
                                       delta.changed.begin() + std::ptrdiff_t(end));
        tolvane_git::Args args{"checkout", merge_commit, "--"};
        args.reserve(args.size() + batch.size());
        for (const std::string& path : batch) args.push_back(":(literal)" + path);
        tolvane::Status written = home_write(folder, batch, [&] { return as_status(git.run(args)); });
        if (!written) return written;
    }
    for (const std::string& path : delta.deleted) {
        tolvane::Status removed = home_write(folder, {path}, [&] { return remove_one_for_save(folder, path); });
        if (!removed) return removed;
    }
    return {};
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
