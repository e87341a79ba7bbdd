// Restoring a work tree to one of its checkpoints. Before anything is changed, the restore makes
// sure it can be undone: it refuses when it would replace a file no snapshot can hold, and it
// commits the present state first, so the forced ref move leaves that state in the reflog.
#include "checkpoint/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cctype>
#include <cerrno>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "checkpoint/commit.h"
#include "checkpoint/files.h"
#include "checkpoint/folder_snapshot.h"
#include "checkpoint/index_refresh.h"
#include "checkpoint/interrupted_save.h"
#include "checkpoint/main_checked_out.h"
#include "checkpoint/own_branch.h"
#include "checkpoint/repo.h"
#include "checkpoint/restore_compare.h"
#include "checkpoint/snapshot.h"
#include "checkpoint/staging_journals.h"
#include "checkpoint/unfinished_writes.h"
#include "checkpoint/whole_index.h"
#include "ground/utf8.h"
#include "platform/dirfd.h"
#include "platform/file_system_kind.h"
#include "platform/open_for_writing.h"
#include "platform/write_beside.h"
#include "logging/logging.h"
#include "private_folders/private_folders.h"

namespace checkpoint {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view RESTORE_LOG_TARGET = "tolvane_desktop_lib::checkpoint";
constexpr std::size_t LISTED_PATHS = 20;
constexpr const char* SAFETY_COMMIT_MESSAGE = "Before restore";
constexpr const char* FOLDER_STATE_MESSAGE = "Sync folder state";


std::string first_paths(const std::vector<std::string>& paths, const char* more_format_prefix,
                        const char* more_format_suffix) {
    std::string text;
    for (std::size_t i = 0; i < paths.size() && i < LISTED_PATHS; ++i) text += (i ? ", " : "") + paths[i];
    if (paths.size() > LISTED_PATHS)
        text += more_format_prefix + std::to_string(paths.size() - LISTED_PATHS) + more_format_suffix;
    return text;
}

// The untracked, not ignored entries of the work tree (libgit2's bytes), untracked folders
// entered, as git's status lists them; compared again where a tracked file changed under
// libgit2's hash (`compare_while_files_change`).
tolvane::Result<std::vector<std::string>> untracked_paths(git_repository* repo) {
    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    options.flags = GIT_DIFF_INCLUDE_TYPECHANGE | GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS;
    git_index* index_raw = nullptr;
    if (int rc = git_repository_index(&index_raw, repo); rc < 0) return tolvane::fail(libgit::error_text(rc));
    const libgit::Index index(index_raw);
    if (int rc = git_index_read(index.get(), 0); rc < 0) return tolvane::fail(libgit::error_text(rc));
    std::vector<std::string> held;
    auto compared = compare_while_files_change(
        repo, index.get(), options,
        [&](git_diff** out, const git_diff_options& with) {
            return git_diff_index_to_workdir(out, repo, index.get(), &with);
        },
        held);
    if (!compared) return tolvane::fail(compared.error());
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < git_diff_num_deltas(compared->get()); ++i) {
        const git_diff_delta* delta = git_diff_get_delta(compared->get(), i);
        if (delta && delta->status == GIT_DELTA_UNTRACKED && delta->new_file.path) paths.emplace_back(delta->new_file.path);
    }
    return paths;
}

// A regular file that no snapshot takes in: 10 MiB or more, or one that cannot be opened for
// reading. Anything else (folders, links, missing entries) a snapshot can record or there is
// nothing to lose.
bool is_uncapturable_file(const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (static_cast<std::uint64_t>(st.st_size) >= MAX_SNAPSHOT_FILE_BYTES) return true;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return true;
    ::close(fd);
    return false;
}

// The entry of the tree `level` that the work tree's entry `name` of the folder `own` (below
// `workdir`, as the work tree spells it) stands for: the one named so, else, on a folder that folds
// case, one whose name differs in case only: that name reaches an entry there, and the folder's
// listing holds it only under another spelling (a folder that tells case apart lists both).
const git_tree_entry* entry_standing_as(const git_tree* level, const fs::path& workdir, const std::string& own,
                                        const std::string& name) {
    if (const git_tree_entry* exact = git_tree_entry_byname(level, name.c_str())) return exact;
    const std::string folded = utf8::simple_case_fold(name);
    for (std::size_t i = 0; i < git_tree_entrycount(level); ++i) {
        const git_tree_entry* entry = git_tree_entry_byindex(level, i);
        const std::string other = git_tree_entry_name(entry);
        if (other.size() != name.size() || utf8::simple_case_fold(other) != folded) continue;
        struct stat st {};
        if (::lstat((workdir / own / other).c_str(), &st) != 0) continue;
        const auto listed = files::listed_spelling(workdir / own, other);
        if (listed && *listed != other) return entry;
    }
    return nullptr;
}

// Whether checking `tree` out writes over what stands at `path` below `workdir`: the tree holds the
// path itself (a file, or a folder above some of its paths), or a file where one of the path's
// folders stands. On a folder that folds case a name of the tree spelled otherwise (docs/guide.md
// where Docs/guide.md stands) lands on the same entry, and counts as the same name.
bool checkout_replaces(git_tree* tree, const fs::path& workdir, std::string path) {
    // A nested repository is listed as its folder ("vendor/").
    while (!path.empty() && path.back() == '/') path.pop_back();
    libgit::Tree held;
    const git_tree* level = tree;
    std::string own;
    for (std::size_t start = 0;;) {
        const std::size_t slash = path.find('/', start);
        const std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        const git_tree_entry* entry = entry_standing_as(level, workdir, own, name);
        if (!entry) return false;
        if (slash == std::string::npos || git_tree_entry_type(entry) != GIT_OBJECT_TREE) return true;
        own += name + "/";
        git_tree* next = nullptr;
        if (git_tree_lookup(&next, git_tree_owner(tree), git_tree_entry_id(entry)) != 0) return false;
        held = libgit::Tree(next);  // `entry` was the tree it replaces
        level = held.get();
        start = slash + 1;
    }
}

// The path of a file `tree` holds under another spelling only, where `path` (a file of the work
// tree below `workdir`, which `tree` lacks) stands: on a folder that folds case both names reach
// that file. Empty when there is none.
std::string twin_in_tree(git_tree* tree, const fs::path& workdir, const std::string& path) {
    git_tree_entry* exact = nullptr;
    if (git_tree_entry_bypath(&exact, tree, path.c_str()) == 0) {
        git_tree_entry_free(exact);
        return {};
    }
    struct stat st {};
    if (::lstat((workdir / path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    const std::string folded = utf8::simple_case_fold(path);
    std::string found;
    // Few paths differ in case only; the first found is the one.
    std::pair<const std::string*, std::string*> want{&folded, &found};
    git_tree_walk(tree, GIT_TREEWALK_PRE, [](const char* root, const git_tree_entry* entry, void* payload) {
        auto* wanted = static_cast<std::pair<const std::string*, std::string*>*>(payload);
        if (git_tree_entry_type(entry) != GIT_OBJECT_BLOB) return 0;
        std::string full = std::string(root) + git_tree_entry_name(entry);
        if (full.size() != wanted->first->size() || utf8::simple_case_fold(full) != *wanted->first) return 0;
        *wanted->second = std::move(full);
        return -1;  // found: the walk stops
    }, &want);
    // Only where the folder folds case does the tree's spelling reach the work tree's file.
    if (found.empty() || !checkout_replaces(tree, workdir, path)) return {};
    return found;
}

// Whether `tree` holds a file at `folder` or above it: checking it out puts that file where the
// folder stands, and takes the whole folder away first.
bool file_where_folder_stands(git_tree* tree, const std::string& folder) {
    for (std::size_t end = folder.find('/');; end = folder.find('/', end + 1)) {
        git_tree_entry* raw = nullptr;
        if (git_tree_entry_bypath(&raw, tree, folder.substr(0, end).c_str()) != 0) return false;
        libgit::TreeEntry entry(raw);
        if (git_tree_entry_type(entry.get()) != GIT_OBJECT_TREE) return true;
        if (end == std::string::npos) return false;
    }
}

// What stands where the restore writes without being a file or folder it can judge. It makes
// folders by path: it would follow a link where the tree holds a folder (or a file) out of the
// work tree, and a FIFO where the tree holds a file is no file it can judge or keep. Found: every
// link where the tree holds a folder, and every FIFO, socket or device where the tree holds a file.
struct InTheWay {
    std::string raw;   // libgit2's bytes
    std::string path;  // for messages
    bool link = false;
};

struct WayWalk {
    git_repository* repo = nullptr;
    fs::path workdir;
    std::vector<InTheWay> found;
};

bool same_link(git_repository* repo, const git_tree_entry* entry, const fs::path& link) {
    if (git_tree_entry_filemode(entry) != GIT_FILEMODE_LINK) return false;
    git_blob* raw = nullptr;
    if (git_blob_lookup(&raw, repo, git_tree_entry_id(entry)) != 0) return false;
    libgit::Blob blob(raw);
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    if (ec) return false;
    const std::string_view held(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                static_cast<std::size_t>(git_blob_rawsize(blob.get())));
    return target.native() == held;
}

// The entry of `tree` at `path` (libgit2's bytes); none when the tree holds nothing there.
libgit::TreeEntry tree_entry_at(const git_tree* tree, const std::string& path) {
    git_tree_entry* raw = nullptr;
    if (!tree || git_tree_entry_bypath(&raw, tree, path.c_str()) != 0) return {};
    return libgit::TreeEntry(raw);
}

// Whether the work tree keeps executable bits (`keeps_executable_bits`), asked once for a whole
// restore: on a FUSE folder the answer lists the folder and the folders in it, which through a
// stacked mount costs hundreds of round trips, and the restore asks at every file it judges. Set
// by `ExecutableBitsAsked` for as long as it lives, on its own thread.
thread_local const std::pair<git_repository*, bool>* executable_bits_asked = nullptr;

class ExecutableBitsAsked {
public:
    explicit ExecutableBitsAsked(git_repository* repo)
        : answer_(repo, keeps_executable_bits(repo)), outer_(executable_bits_asked) {
        executable_bits_asked = &answer_;
    }
    ~ExecutableBitsAsked() { executable_bits_asked = outer_; }
    ExecutableBitsAsked(const ExecutableBitsAsked&) = delete;
    ExecutableBitsAsked& operator=(const ExecutableBitsAsked&) = delete;

private:
    std::pair<git_repository*, bool> answer_;
    const std::pair<git_repository*, bool>* outer_;
};

bool executable_bits_kept(git_repository* repo) {
    if (executable_bits_asked && executable_bits_asked->first == repo) return executable_bits_asked->second;
    return keeps_executable_bits(repo);
}

// A file up to this size is read into memory and hashed there; a larger one as it streams.
constexpr std::uint64_t HASHED_IN_MEMORY_UP_TO = 1u << 20;

// Whether the regular file open as `fd` (`st` its status) holds the blob `wanted` when a snapshot
// of `path` hashes it. Its bytes as they are answer first: a file whose bytes are the blob's holds
// it whatever filters say, and hashing them needs no attributes (libgit2's hashing with filters
// reads the attributes files of every folder above the path and resolves the path link by link,
// a dozen round trips per file on a FUSE folder). Only where the bytes differ and a filter of the
// repository applies to the path is the file hashed through the filters (the private repository
// stores files as they are, so none does there); a file whose size is not the blob's is read only
// then, so a huge sparse file put in a recorded file's place is not hashed whole.
bool holds_blob(git_repository* repo, int fd, const struct stat& st, const std::string& path, const git_oid& wanted) {
    const std::string through = "/proc/self/fd/" + std::to_string(fd);
    git_oid id;
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const auto through_filters = [&] {
        git_filter_list* filters = nullptr;
        if (git_filter_list_load(&filters, repo, nullptr, path.c_str(), GIT_FILTER_TO_ODB, GIT_FILTER_DEFAULT) < 0)
            return false;
        if (!filters) return false;
        git_filter_list_free(filters);
        if (git_repository_hashfile(&id, repo, through.c_str(), GIT_OBJECT_BLOB, path.c_str()) != 0) return false;
        return git_oid_equal(&id, &wanted) != 0;
    };
    git_odb* odb_raw = nullptr;
    if (git_repository_odb(&odb_raw, repo) == 0) {
        const libgit::Owned<git_odb, git_odb_free> odb(odb_raw);
        std::size_t held = 0;
        git_object_t type = GIT_OBJECT_INVALID;
        if (git_odb_read_header(&held, &type, odb.get(), &wanted) == 0 && static_cast<std::uint64_t>(held) != size)
            return through_filters();
    }
    if (size > HASHED_IN_MEMORY_UP_TO) {
        if (git_odb_hashfile(&id, through.c_str(), GIT_OBJECT_BLOB) != 0) return false;
    } else {
        std::string bytes(static_cast<std::size_t>(size), '\0');
        std::size_t have = 0;
        while (have < bytes.size()) {
            const ssize_t got = ::pread(fd, bytes.data() + have, bytes.size() - have, static_cast<off_t>(have));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;  // it ended sooner than its size said: it is changing
            have += static_cast<std::size_t>(got);
        }
        char more = 0;
        if (::pread(fd, &more, 1, static_cast<off_t>(have)) != 0) return false;  // it grew since
        if (git_odb_hash(&id, bytes.data(), bytes.size(), GIT_OBJECT_BLOB) != 0) return false;
    }
    if (git_oid_equal(&id, &wanted)) return true;
    return through_filters();
}

// Whether what stands at `path` below `workdir` is what `entry` describes: nothing for no entry
// or a folder (a folder holds nothing of its own: the recording walked what is in it), the same
// bytes for a file (`holds_blob`, read through one descriptor opened without following a link or
// waiting on a FIFO swapped in) and, where the work tree keeps it (`executable_bits_kept`), the
// same executable bit, the same target for a link.
bool stands_as_at(git_repository* repo, const git_tree_entry* entry, const fs::path& full, const std::string& path) {
    const bool folder_entry = entry && git_tree_entry_type(entry) == GIT_OBJECT_TREE;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) return (!entry || folder_entry) && (errno == ENOENT || errno == ENOTDIR);
    if (S_ISDIR(st.st_mode)) return !entry || folder_entry;
    if (!entry) return false;
    const git_filemode_t mode = git_tree_entry_filemode(entry);
    if (S_ISLNK(st.st_mode)) return same_link(repo, entry, full);
    if (!S_ISREG(st.st_mode) || (mode != GIT_FILEMODE_BLOB && mode != GIT_FILEMODE_BLOB_EXECUTABLE)) return false;
    const int fd = ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const platform::Fd file(fd);
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
    if (!holds_blob(repo, fd, opened, path, *git_tree_entry_id(entry))) return false;
    return !executable_bits_kept(repo) ||
           ((opened.st_mode & S_IXUSR) != 0) == (mode == GIT_FILEMODE_BLOB_EXECUTABLE);
}

bool stands_as(git_repository* repo, const git_tree_entry* entry, const fs::path& workdir, const std::string& path) {
    return stands_as_at(repo, entry, workdir / path, path);
}

// The paths the restore's checks found no longer as it recorded or left them, in the order found,
// and those of them a program held open for writing: restoring again meets those the same way
// until the program lets go of them, and the answer says so.
struct Stopped {
    std::vector<std::string> paths;  // libgit2's bytes; a path may come twice
    std::set<std::string> held_open;

    void add(const std::string& path, bool held = false) {
        paths.push_back(path);
        if (held) held_open.insert(path);
    }
    bool empty() const { return paths.empty(); }
};

// The check of an entry the restore's write took out of its place (`platform::EntryCheck`): what
// stands at `name` of `dir` is what `entry` describes at `path` (nothing: no entry stood there),
// and no program holds it open for writing (asked where it was taken out to, which no program
// opens by name); otherwise `changed_meanwhile` is called, told whether a program holds it (so
// whatever else changed in it), and the check fails. A folder is never what a write replaces or a
// removal takes: it fails with the system's text for a folder, and goes back.
platform::EntryCheck taken_out_as(git_repository* repo, const git_tree_entry* entry, const std::string& path,
                                  std::function<void(bool held_open)> changed_meanwhile) {
    return [repo, entry, path, changed_meanwhile = std::move(changed_meanwhile)](
               const platform::Fd& dir, const std::string& name) -> tolvane::Status {
        const fs::path at = fs::path("/proc/self/fd/" + std::to_string(dir.get())) / name;
        struct stat st {};
        const bool found = ::lstat(at.c_str(), &st) == 0;
        if (found && S_ISDIR(st.st_mode)) return tolvane::fail(files::os_text(EISDIR));
        const bool held = found && S_ISREG(st.st_mode) && platform::held_open_for_writing(dir.get(), name);
        if (entry && !held && stands_as_at(repo, entry, at, path)) return {};
        changed_meanwhile(held);
        return tolvane::fail("changed");
    };
}

// The folder of `path` (libgit2's bytes) below the open work tree `root`, reached without
// following a link; fails where a folder on the way is missing, a link or a file.
platform::SysResult<platform::Fd> folder_of(const platform::Fd& root, const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        const int fd = ::fcntl(root.get(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return tolvane::Err(platform::SysError{errno});
        return platform::Fd(fd);
    }
    return platform::open_folder_beneath(root, path.substr(0, slash));
}

std::string last_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether the folder open as `dir` still stands at `folder`: one renamed away since it was opened
// takes its files along, and a write through it would replace one in the folder's new place.
bool still_stands_at(const platform::Fd& dir, const fs::path& folder) {
    struct stat open {}, now {};
    return ::fstat(dir.get(), &open) == 0 && ::lstat(folder.c_str(), &now) == 0 && S_ISDIR(now.st_mode) &&
           open.st_dev == now.st_dev && open.st_ino == now.st_ino;
}

// The folder of `path` (libgit2's bytes) below `workdir`, each folder on the way found by its
// parent's listing (under its own spelling, else one that differs in case only) and made where
// none is listed. On a folder that folds case the kernel keeps each spelling of a name as an entry
// of its own, so a spelling of a folder just taken away under another one (a folder renamed in case
// only, emptied by the restore) can still answer as standing though nothing is there: making it
// answers EEXIST and opening it ENOENT. Such a spelling is taken away first (rmdir finds nothing
// there, and the kernel forgets it), then the folder is made.
platform::SysResult<platform::Fd> folder_made_by_listing(const fs::path& workdir, const std::string& path,
                                                         fs::path& opened_at) {
    fs::path at = workdir;
    const fs::path folders = fs::path(path).parent_path();
    for (const fs::path& part : folders) {
        const std::string name = part.native();
        if (const auto spelled = files::listed_spelling(at, name)) {
            at /= *spelled;
            continue;
        }
        at /= name;
        if (::mkdir(at.c_str(), 0777) == 0) continue;
        if (errno != EEXIST) return tolvane::Err(platform::SysError{errno});
        if (::rmdir(at.c_str()) != 0 && errno != ENOENT) return tolvane::Err(platform::SysError{EEXIST});
        if (::mkdir(at.c_str(), 0777) != 0 && errno != EEXIST) return tolvane::Err(platform::SysError{errno});
    }
    opened_at = at;
    return platform::open_folder(at);
}

// Whether `path` below `workdir` holds what `tree` holds there. On a disk that folds letter case a
// name is found under any spelling, and the kernel may still answer for a spelling just taken away:
// before a path is judged changed, the folder's own listing says what stands there and under
// which spelling. With `spelling`, a path found there only because the folder lists its name under
// another spelling (renamed in case only) does not hold it.
bool holds_entry(git_repository* repo, const git_tree* tree, const fs::path& workdir, const std::string& path,
                 bool spelling = false) {
    const std::size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = path.substr(parent.size());
    if (stands_as(repo, tree_entry_at(tree, path).get(), workdir, path)) {
        // A name renamed in case only since (Notes.txt for notes.txt) reaches the same entry there;
        // its spelling is the user's edit, which the write would undo. Asked only by the look
        // right before a write or removal: the listing is read for each file there.
        if (!spelling) return true;
        const auto listed = files::respelled_in_listing(workdir / parent, name);
        if (!listed) return true;
        return stands_as(repo, tree_entry_at(tree, parent + *listed).get(), workdir, parent + *listed);
    }
    const auto spelled = files::listed_spelling(workdir / parent, name);
    if (!spelled) {
        const libgit::TreeEntry entry = tree_entry_at(tree, path);
        return !entry || git_tree_entry_type(entry.get()) == GIT_OBJECT_TREE;
    }
    if (*spelled == name) return false;
    return stands_as(repo, tree_entry_at(tree, parent + *spelled).get(), workdir, parent + *spelled);
}

// A git_tree_walk callback: 1 skips the folder's entries (nothing of the work tree lies below it).
int note_in_the_way(const char* root, const git_tree_entry* entry, void* payload) {
    auto& walk = *static_cast<WayWalk*>(payload);
    const std::string relative = std::string(root) + git_tree_entry_name(entry);
    const fs::path full = walk.workdir / relative;
    const bool folder = git_tree_entry_type(entry) == GIT_OBJECT_TREE;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) return folder ? 1 : 0;
    if (S_ISDIR(st.st_mode)) return 0;
    const bool link = S_ISLNK(st.st_mode);
    // A link where the tree holds a file or another link stays until the write renames the
    // checkpoint's entry over it (which follows no link): taken out first, a restore stopped in
    // between (killed) would leave nothing there, neither the recorded link nor the checkpoint's.
    const bool in_the_way = link ? folder : (!folder && !S_ISREG(st.st_mode));
    if (in_the_way) walk.found.push_back(InTheWay{relative, libgit::path_text(relative.c_str()), link});
    return folder ? 1 : 0;
}

tolvane::Result<std::vector<InTheWay>> in_the_way(git_repository* repo, git_tree* tree, const fs::path& workdir) {
    WayWalk walk{repo, workdir, {}};
    if (int rc = git_tree_walk(tree, GIT_TREEWALK_PRE, note_in_the_way, &walk); rc < 0)
        return tolvane::fail(libgit::error_text(rc));
    return std::move(walk.found);
}

// What stands in the work tree before the restore: the files the restore would destroy beyond
// recovery, and the untracked, not ignored files (libgit2's bytes). Beyond recovery: ignored or
// unsnapshottable files where the checkout writes; unsnapshottable tracked files, which the checkout
// overwrites or deletes whatever the tree holds; nested repositories where the checkout puts or
// takes away a file (their `.git` and large files are in no snapshot); and in the user's folder any
// file of the user's where the checkout writes (a restore never deletes the user's own files).
// The tracked paths the work tree lacks under their own spelling (libgit2's bytes), by their case
// folding.
std::map<std::string, std::string> tracked_gone_by_fold(const git_diff* compared) {
    std::map<std::string, std::string> gone;
    for (std::size_t i = 0; i < git_diff_num_deltas(compared); ++i) {
        const git_diff_delta* delta = git_diff_get_delta(compared, i);
        if (!delta || delta->status != GIT_DELTA_DELETED) continue;
        const char* path = delta->old_file.path;
        if (path) gone.emplace(utf8::simple_case_fold(path), path);
    }
    return gone;
}

// Whether the untracked `path` is a tracked path of `gone` under another spelling: the folder looks
// names up without regard to case, so the tracked spelling, which its listing lacks, still reaches
// an entry (on a folder that tells case apart it reaches nothing: its status says gone). Only that
// it reaches one tells: the kernel keeps each spelling as an entry of its own, and one replaced
// under another spelling (a file renamed onto it) can still answer with what it held before.
bool respelled_tracked(const std::map<std::string, std::string>& gone, const fs::path& workdir, const char* path) {
    if (gone.empty()) return false;
    const auto found = gone.find(utf8::simple_case_fold(path));
    if (found == gone.end() || found->second == path) return false;
    struct stat as_tracked {};
    return ::lstat((workdir / found->second).c_str(), &as_tracked) == 0;
}

struct PresentFiles {
    std::vector<std::string> lost;
    std::vector<std::string> untracked;
};

tolvane::Result<PresentFiles> survey_present_files(git_repository* repo, git_tree* tree, const fs::path& workdir,
                                                   bool in_session) {
    // The work tree's status against the index, as git's status lists it (a change of kind as
    // one entry), compared again where a file changed under libgit2's hash.
    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    options.flags = GIT_DIFF_INCLUDE_TYPECHANGE | GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS |
                    GIT_DIFF_INCLUDE_IGNORED | GIT_DIFF_RECURSE_IGNORED_DIRS;
    // libgit2 cannot walk into folders nested too deep: with one present, ignored folders come whole.
    auto too_deep = leave_out_too_deep_folders(repo);
    if (!too_deep) return tolvane::fail(too_deep.error());
    if (!too_deep->empty()) options.flags &= ~GIT_DIFF_RECURSE_IGNORED_DIRS;
    git_index* index_raw = nullptr;
    if (int rc = git_repository_index(&index_raw, repo); rc < 0) return tolvane::fail(libgit::error_text(rc));
    const libgit::Index index(index_raw);
    if (int rc = git_index_read(index.get(), 0); rc < 0) return tolvane::fail(libgit::error_text(rc));
    std::vector<std::string> held;
    auto compared = compare_while_files_change(
        repo, index.get(), options,
        [&](git_diff** out, const git_diff_options& with) {
            return git_diff_index_to_workdir(out, repo, index.get(), &with);
        },
        held);
    if (!compared) return tolvane::fail(compared.error());
    const git_diff* list = compared->get();
    PresentFiles present;
    // A file that kept changing while it was compared is a tracked file edited since its entry:
    // lost where no snapshot can hold it, as any edited one.
    for (const std::string& path : held)
        if (is_uncapturable_file(workdir / path)) present.lost.push_back(libgit::path_text(path.c_str()));
    const std::size_t count = git_diff_num_deltas(list);
    const std::map<std::string, std::string> gone = tracked_gone_by_fold(list);
    for (std::size_t i = 0; i < count; ++i) {
        const git_diff_delta* entry = git_diff_get_delta(list, i);
        const char* path = entry ? (entry->new_file.path ? entry->new_file.path : entry->old_file.path) : nullptr;
        if (!path) continue;
        const bool ignored = entry->status == GIT_DELTA_IGNORED;
        const bool untracked = entry->status == GIT_DELTA_UNTRACKED;
        // A tracked file the user renamed in letter case only (or whose folder they renamed so) on
        // a folder that folds case is no file of their own: the record takes it in under its new
        // spelling and the restore writes the checkpoint's over it.
        if (untracked && !ignored && respelled_tracked(gone, workdir, path)) continue;
        if (untracked && !ignored) present.untracked.emplace_back(path);
        const bool users_own = untracked && !ignored && !in_session;
        if (!ignored && !users_own && !is_uncapturable_file(workdir / path)) continue;
        if ((ignored || untracked) && !checkout_replaces(tree, workdir, path)) continue;
        present.lost.push_back(libgit::path_text(path));
    }
    const CancelFlag never{false};
    for (const std::string& nested : find_nested_git_prefixes(workdir, never)) {
        const std::string listed = nested + "/";
        if (std::find(present.lost.begin(), present.lost.end(), listed) != present.lost.end()) continue;
        if (file_where_folder_stands(tree, nested)) present.lost.push_back(listed);
    }
    // A FIFO, socket or device is in no status list; in the user's folder it is the user's own.
    if (!in_session) {
        auto found = in_the_way(repo, tree, workdir);
        if (!found) return tolvane::fail(found.error());
        for (const InTheWay& special : *found)
            if (!special.link) present.lost.push_back(special.path);
    }
    return present;
}

// The safety snapshot of the user's folder staged its untracked files; the restore leaves them
// where they stand (the user's own files are never deleted by a restore), and the index written at
// its end names the restored tree alone, so they are untracked again. The status lists a nested
// repository as one folder ("vendor/"), whose files the snapshot staged one by one: every entry
// below it is the user's. Kept in memory only: an index written without them before the writes
// would, after a kill, leave `main` (the record) tracking files the index no longer does, and the
// next snapshot would drop whichever an ignore rule the restore had written back matches.
bool users_untracked(const std::vector<std::string>& untracked, const std::string& path) {
    for (const std::string& listed : untracked) {
        const bool folder = !listed.empty() && listed.back() == '/';
        if (folder ? path.starts_with(listed) : path == listed) return true;
    }
    return false;
}

std::string would_replace_refusal(const std::vector<std::string>& paths) {
    return "Couldn't restore: these files aren't in any checkpoint and the restore would replace them: " +
           first_paths(paths, ", and ", " more") + ". Nothing was changed \u2014 move them aside and try again.";
}

std::string safety_refusal(const std::string& error) {
    return "Couldn't restore: Tolvane couldn't save the current state first: " + error + ". Nothing was changed.";
}

// A session worktree's whole present state committed on its branch as "Before restore".
tolvane::Status commit_session_state(git_repository* repo) {
    auto committed = commit_present_state(repo, SAFETY_COMMIT_MESSAGE);
    if (!committed) return tolvane::fail(committed.error());
    if (*committed) logging::info(RESTORE_LOG_TARGET, "restore recorded the present state as " + (*committed)->id);
    return {};
}

// The user's folder snapshotted onto `main` as its folder snapshots always are, without a budget.
tolvane::Status commit_folder_state(const fs::path& gitdir, const std::string& folder) {
    const CancelFlag never{false};
    auto committed = snapshot_folder_to_main(folder, gitdir, UNLIMITED_SNAPSHOT_BUDGET, SnapshotScope{},
                                             FOLDER_STATE_MESSAGE, never, Progress{});
    if (!committed) return tolvane::fail(committed.error());
    return {};
}

tolvane::Status record_present_state(git_repository* repo, const fs::path& gitdir, const std::string& worktree,
                                     bool in_session) {
    auto recorded = in_session ? commit_session_state(repo) : commit_folder_state(gitdir, worktree);
    if (!recorded) return tolvane::fail(safety_refusal(recorded.error()));
    return {};
}

// HEAD's tree before the safety commit: the checkout judges what is tracked against it, as if that
// commit had not been made (untracked files of the user's folder stay untracked and kept).
libgit::Tree head_tree_now(git_repository* repo) {
    git_object* raw = nullptr;
    if (git_revparse_single(&raw, repo, "HEAD^{tree}") != 0) return {};
    return libgit::Tree(reinterpret_cast<git_tree*>(raw));
}

// Answers what it took away, with what each was (a link, or a FIFO, socket or device). Each is
// moved aside and looked at there first: whatever is no file nor folder goes (a link left standing
// would lead the writes below out of the work tree), but a file saved in its place meanwhile goes
// back and stays, for the write to meet as an edit. A link no ignore rule leaves out goes only while
// it is the link `recorded` holds there: one made or swapped since is an edit no commit holds, which
// goes back and stays; it is listed in `changed` and nothing more is taken.
tolvane::Result<std::vector<std::pair<std::string, mode_t>>> take_out_what_is_in_the_way(
    git_repository* repo, platform::WriteStage& stage, git_tree* tree, const git_tree* recorded,
    const fs::path& workdir, Stopped& changed) {
    auto found = in_the_way(repo, tree, workdir);
    if (!found) return tolvane::fail("Failed to restore: " + found.error());
    auto root = platform::open_folder(workdir);
    if (!root) return tolvane::fail("Failed to restore: " + root.error().text());
    std::vector<std::pair<std::string, mode_t>> taken;
    for (const InTheWay& entry : *found) {
        auto parent = folder_of(*root, entry.raw);
        if (!parent) continue;  // a folder on the way is gone or no longer a folder: nothing to take
        const std::string name = last_name(entry.raw);
        struct stat st {};
        if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const auto still_found = [](const platform::Fd& dir, const std::string& at) -> tolvane::Status {
            struct stat now {};
            if (::fstatat(dir.get(), at.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return tolvane::fail("gone");
            if (S_ISREG(now.st_mode) || S_ISDIR(now.st_mode)) return tolvane::fail("changed");
            return {};
        };
        int ignored = 0;
        const bool judged = entry.link && recorded &&
                            git_ignore_path_is_ignored(&ignored, repo, entry.raw.c_str()) == 0 && !ignored;
        const libgit::TreeEntry held = judged ? tree_entry_at(recorded, entry.raw) : libgit::TreeEntry();
        const platform::EntryCheck as_recorded =
            taken_out_as(repo, held.get(), entry.raw, [&](bool held_open) { changed.add(entry.raw, held_open); });
        // The link itself is moved and removed, never what it leads to.
        const platform::TakenAway out = platform::take_away(stage, *parent, name, judged ? as_recorded : still_found);
        using Outcome = platform::TakenAway::Outcome;
        if (out.outcome == Outcome::failed)
            return tolvane::fail("Failed to restore: removing " + entry.path + ": " + files::os_text(out.error));
        if (out.outcome == Outcome::removed) taken.emplace_back(entry.raw, st.st_mode);
        if (!changed.empty()) break;
    }
    return taken;
}

// Whether every folder of `path` below `workdir` is a real folder: one swapped for a link (which no
// snapshot holds when it is ignored) leads out of the work tree, and nothing there is the restore's.
bool under_real_folders(const fs::path& workdir, const std::string& path) {
    fs::path folder = workdir;
    const fs::path relative(path);
    for (auto part = relative.begin(); part != relative.end() && std::next(part) != relative.end(); ++part) {
        folder /= *part;
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
    return true;
}

// What the checked removal of one path found (`held_open`: a program holds it open for writing).
enum class Removal { removed, gone, changed, held_open };

// Takes `path` below `workdir` away only while it holds `held` (moved aside, looked at there, and
// removed or put back: `platform::take_away`, `taken_out_as`), then each folder above it that this
// left empty, as the checkout does; never through a folder swapped for a link. Nothing there, a
// folder or a link on the way: `gone`; what stood there no longer held `held`: `changed` (a program
// held it open for writing: `held_open`), put back.
tolvane::Result<Removal> remove_checked(platform::WriteStage& stage, git_repository* repo, const git_tree_entry* held,
                                        const fs::path& workdir, const std::string& path,
                                        const char* doing = "removing ", std::set<std::string>* emptied = nullptr) {
    const std::string shown = doing + libgit::path_text(path.c_str());
    if (!under_real_folders(workdir, path)) return Removal::gone;
    auto root = platform::open_folder(workdir);
    if (!root) return tolvane::fail(shown + ": " + root.error().text());
    auto parent = folder_of(*root, path);
    if (!parent) {
        const int error = parent.error().code;
        if (error == ENOENT || error == ENOTDIR || error == ELOOP || error == EXDEV) return Removal::gone;
        return tolvane::fail(shown + ": " + parent.error().text());
    }
    bool changed = false;
    bool held_open = false;
    // Asked where the folder lists the file under another spelling only: renamed in case since.
    const auto spelled_as_checked = [&]() -> tolvane::Status {
        if (!files::respelled_in_listing((workdir / path).parent_path(), last_name(path))) return {};
        changed = true;
        return tolvane::fail("changed");
    };
    // Judged only while the folder still stands at the path: one renamed away past the last check
    // took the file along, and the removal would take it from the folder's new place.
    const fs::path parent_at = (workdir / path).parent_path();
    const platform::EntryCheck as_held = taken_out_as(repo, held, path, [&](bool held_by_writer) {
        changed = true;
        held_open = held_by_writer;
    });
    const auto taken_out = [&](const platform::Fd& dir, const std::string& name) -> tolvane::Status {
        if (still_stands_at(*parent, parent_at)) return as_held(dir, name);
        changed = true;
        return tolvane::fail("changed");
    };
    const platform::TakenAway taken =
        platform::take_away(stage, *parent, last_name(path), taken_out, spelled_as_checked);
    using Outcome = platform::TakenAway::Outcome;
    if (taken.outcome == Outcome::failed) return tolvane::fail(shown + ": " + files::os_text(taken.error));
    if (changed) return held_open ? Removal::held_open : Removal::changed;
    if (taken.outcome != Outcome::removed) return Removal::gone;
    const fs::path file = workdir / path;
    for (fs::path folder = file.parent_path(); folder.native().size() > workdir.native().size() &&
                                               ::rmdir(folder.c_str()) == 0;
         folder = folder.parent_path()) {
        if (emptied) emptied->insert(folder.native());
    }
    return Removal::removed;
}

// A path the restore replaced or took away, and the permission bits of what stood there.
struct Replaced {
    std::string path;    // libgit2's bytes
    mode_t mode = 0;     // 0: nothing stood there
    bool taken = false;  // taken away, not written
};

// The bytes of `entry` (a file or a link) put back at `path` whole, when the path still holds what
// the restore put there (`written`, none for a path it took away); otherwise the path is listed in
// `changed` and left as it is.
tolvane::Status put_back_one(git_repository* repo, platform::WriteStage& stage, const git_tree_entry* entry,
                             const git_tree* written, const fs::path& workdir, const Replaced& replaced,
                             Stopped& changed, std::set<std::string>& emptied) {
    const auto still_written = [&]() -> tolvane::Status {
        if (holds_entry(repo, replaced.taken ? nullptr : written, workdir, replaced.path)) return {};
        changed.add(replaced.path);
        return tolvane::fail("changed");
    };
    const fs::path target = workdir / replaced.path;
    const libgit::TreeEntry wrote = tree_entry_at(replaced.taken ? nullptr : written, replaced.path);
    const auto changed_meanwhile = [&](bool held_open = false) { changed.add(replaced.path, held_open); };
    // A folder the record holds there (or a gitlink's) is no file to write back: what the restore
    // wrote in its place goes, and the folder's own files come back by their own records.
    if (!entry || git_tree_entry_type(entry) != GIT_OBJECT_BLOB) {
        // The restore wrote a file where the recorded state had none.
        if (!still_written()) return {};
        auto removed = remove_checked(stage, repo, wrote.get(), workdir, replaced.path, "putting back ", &emptied);
        if (!removed) return tolvane::fail(removed.error());
        if (*removed == Removal::changed || *removed == Removal::held_open)
            changed_meanwhile(*removed == Removal::held_open);
        return {};
    }
    git_blob* blob_raw = nullptr;
    if (int rc = git_blob_lookup(&blob_raw, repo, git_tree_entry_id(entry)); rc < 0)
        return tolvane::fail(libgit::error_text(rc));
    const libgit::Blob blob(blob_raw);
    const std::string_view bytes(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                 static_cast<std::size_t>(git_blob_rawsize(blob.get())));
    // Nothing is made on the way to a path that no longer holds what the restore left there (its
    // folder renamed away since: making it anew would leave an empty folder of the restore's).
    if (!still_written()) return {};
    const std::string shown = libgit::path_text(replaced.path.c_str());
    // A folder on the way is made anew only where the restore took it away (emptied): one gone
    // otherwise was renamed away or removed since, and the file would come back in a folder the
    // user no longer has; it is named as one the put-back could not bring back.
    for (fs::path folder = target.parent_path(); folder.native().size() > workdir.native().size();
         folder = folder.parent_path()) {
        struct stat st {};
        if (::lstat(folder.c_str(), &st) == 0) break;
        if (!emptied.count(folder.native())) return tolvane::fail("putting back " + shown + ": " + files::os_text(ENOENT));
    }
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    auto parent = platform::open_folder(target.parent_path());
    if (!parent) return tolvane::fail("putting back " + shown + ": " + parent.error().text());
    const bool link = git_tree_entry_filemode(entry) == GIT_FILEMODE_LINK;
    const bool executable = git_tree_entry_filemode(entry) == GIT_FILEMODE_BLOB_EXECUTABLE;
    const mode_t mode = replaced.mode && S_ISREG(replaced.mode) ? (replaced.mode & 07777)
                                                                : (executable ? 0777 : 0666) & ~files::current_umask();
    auto staged = link ? platform::stage_link(stage, *parent, target.filename().native(), bytes)
                       : platform::stage_file(stage, *parent, target.filename().native(), bytes, mode);
    if (!staged) return tolvane::fail("putting back " + shown + ": " + staged.error().text());
    // Nothing where the restore wrote a file or a link: it was removed since, and putting the
    // recorded one back would undo that removal.
    const auto nothing_there = [&]() -> tolvane::Status {
        if (still_stands_at(*parent, target.parent_path()) &&
            (!wrote || git_tree_entry_type(wrote.get()) == GIT_OBJECT_TREE))
            return {};
        changed_meanwhile();
        return tolvane::fail("changed");
    };
    // What the step took out of its place is judged only while its folder still stands at the path.
    const platform::EntryCheck as_written = taken_out_as(repo, wrote.get(), replaced.path, changed_meanwhile);
    const auto taken_out = [&](const platform::Fd& dir, const std::string& name) -> tolvane::Status {
        if (still_stands_at(*parent, target.parent_path())) return as_written(dir, name);
        changed_meanwhile();
        return tolvane::fail("changed");
    };
    const std::size_t listed = changed.paths.size();
    if (auto placed = staged->put_in_place(still_written, taken_out, nothing_there);
        !placed && changed.paths.size() == listed)
        return tolvane::fail("putting back " + shown + ": " + placed.error());
    return {};
}

// A path of the tree the file-by-file pass could not write, and why.
struct Unwritten {
    std::string path;    // libgit2's bytes
    std::string reason;
};

// Brings the work tree to `tree` file by file, each file whole (libgit2's checkout writes a file
// in place, so a process killed in the middle of it left a file cut short, neither the old one
// nor the restored one; and it writes over whatever differs from its target, an edit made while
// the restore writes included). Files tracked in `baseline`, the index or `recorded` (but the
// user's `untracked`) that `tree` lacks are removed, and every file and link of `tree` the work tree lacks or holds otherwise is written
// whole away from its place and renamed over it (`platform::stage_file`: beside the repository, or where the
// repository is on another file system beside the file; unflushed, as the checkout leaves its
// files: whole after a killed process). A gitlink gets its folder, empty. Nothing else writes into
// the work tree: a path that cannot be written this way (a failed write, a folder in the way that
// is not empty) fails the restore with the reason, and what was written stays.
// Each path is replaced or removed only while it holds what `recorded` (the present state the
// restore has just committed) holds there: an edit made since the recording has no copy anywhere.
// It is checked right before, and the step that replaces or removes it proves it (the entry is
// exchanged with the copy, or moved aside, and looked at where it then stands: `taken_out_as`), so
// an edit in the few system calls between the check and that step goes back under its name.
// At the first such path, or when a path the restore wrote no longer holds what it wrote once all
// are written, the restore stops, puts back what it already replaced as `recorded` has it (but a
// path edited again since the restore wrote it), lists the edited paths in `changed` and leaves
// the index as the recording wrote it. The user's `untracked` files (`users_untracked`), which the
// recording staged, are left where they stand. A path the restore does not change is never written: an
// edit of it made while the restore writes stays, for the next checkpoint to take in. An entry
// flagged skip-worktree (outside a sparse checkout's cone) is neither written nor removed nor
// judged, and stays flagged in the index written at the end.
tolvane::Status write_tree_file_by_file(git_repository* repo, platform::WriteStage& stage, git_tree* tree,
                                        git_tree* baseline,
                                        const git_tree* recorded, const fs::path& workdir,
                                        const std::vector<std::pair<std::string, mode_t>>& taken_out,
                                        const std::vector<std::string>& untracked,
                                        Stopped& changed, std::vector<std::string>& not_put_back) {
    // Tracked is what the baseline or the index (the present state just recorded) holds. A path
    // where the tree holds a file or a link too (a link where it holds a file: git's diff lists a
    // change of kind as a removal and an addition) is not removed but written over, so it never
    // stands empty; one where the tree holds a folder goes, to make room for the folder's files.
    std::set<std::string> removed;
    const auto tree_lacks = [&](const char* path) {
        git_tree_entry* raw = nullptr;
        if (git_tree_entry_bypath(&raw, tree, path) != 0) return true;
        const libgit::TreeEntry kept(raw);
        return git_tree_entry_type(kept.get()) != GIT_OBJECT_BLOB;
    };
    git_diff* gone_raw = nullptr;
    if (int rc = git_diff_tree_to_tree(&gone_raw, repo, baseline, tree, nullptr); rc < 0)
        return tolvane::fail("Failed to restore: " + libgit::error_text(rc));
    const libgit::Diff gone(gone_raw);
    for (std::size_t i = 0; i < git_diff_num_deltas(gone.get()); ++i) {
        const git_diff_delta* delta = git_diff_get_delta(gone.get(), i);
        if (delta->status == GIT_DELTA_DELETED && delta->old_file.mode != GIT_FILEMODE_COMMIT &&
            tree_lacks(delta->old_file.path))
            removed.insert(delta->old_file.path);
    }
    // What the record holds that `tree` lacks is tracked too, though neither the baseline nor the
    // index may name it yet: a file the agent put where a folder of the checkpoint stood (the
    // record took it in, the index still names the folder's files) stands in the way of the
    // folder's files until it goes. The user's own untracked files are not: they stay.
    git_diff* unrecorded_raw = nullptr;
    if (int rc = git_diff_tree_to_tree(&unrecorded_raw, repo, const_cast<git_tree*>(recorded), tree, nullptr); rc < 0)
        return tolvane::fail("Failed to restore: " + libgit::error_text(rc));
    const libgit::Diff unrecorded(unrecorded_raw);
    for (std::size_t i = 0; i < git_diff_num_deltas(unrecorded.get()); ++i) {
        const git_diff_delta* delta = git_diff_get_delta(unrecorded.get(), i);
        if (delta->status == GIT_DELTA_DELETED && delta->old_file.mode != GIT_FILEMODE_COMMIT &&
            !users_untracked(untracked, delta->old_file.path) && tree_lacks(delta->old_file.path))
            removed.insert(delta->old_file.path);
    }
    git_index* index_raw = nullptr;
    if (int rc = git_repository_index(&index_raw, repo); rc < 0)
        return tolvane::fail("Failed to restore: " + libgit::error_text(rc));
    const libgit::Index index(index_raw);
    git_index_read(index.get(), 1);
    // A sparse checkout's entries outside its cone (flagged skip-worktree) stand for files the
    // work tree does not hold: the restore leaves their paths alone, as git's own checkout does,
    // and they stay hidden in the index it writes, naming the restored tree's blob.
    std::set<std::string> hidden;
    for (std::size_t i = 0; i < git_index_entrycount(index.get()); ++i) {
        const git_index_entry* entry = git_index_get_byindex(index.get(), i);
        if (entry && git_index_entry_stage(entry) == 0 && is_hidden(*entry)) hidden.insert(entry->path);
    }
    for (const std::string& path : hidden) removed.erase(path);
    for (std::size_t i = 0; i < git_index_entrycount(index.get()); ++i) {
        const git_index_entry* entry = git_index_get_byindex(index.get(), i);
        if (!entry || git_index_entry_stage(entry) != 0 || entry->mode == GIT_FILEMODE_COMMIT) continue;
        if (hidden.count(entry->path) || users_untracked(untracked, entry->path)) continue;
        git_tree_entry* kept = nullptr;
        if (git_tree_entry_bypath(&kept, tree, entry->path) == 0) {
            git_tree_entry_free(kept);
            continue;
        }
        removed.insert(entry->path);
    }
    // On a folder that folds case, a tracked path the tree holds only under another spelling
    // (Docs/guide.md where the tree has docs/guide.md) is the same entry there. One whose bytes differ
    // from the tree's is written over, never taken away first: a restore killed between the removal
    // and the write would leave neither version (it keeps the user's spelling). The write is judged
    // against the record's spelling of it. One holding the tree's bytes goes, and comes back under
    // the tree's spelling.
    std::map<std::string, std::string> respelled;  // the tree's path -> the record's
    for (auto it = removed.begin(); it != removed.end();) {
        const std::string twin = twin_in_tree(tree, workdir, *it);
        if (twin.empty() || stands_as(repo, tree_entry_at(tree, twin).get(), workdir, *it)) {
            ++it;
            continue;
        }
        respelled.emplace(twin, *it);
        it = removed.erase(it);
    }
    const auto recorded_spelling = [&](const std::string& path) -> const std::string& {
        const auto at = respelled.find(path);
        return at == respelled.end() ? path : at->second;
    };
    // What was taken out of the checkout's way is the restore's own doing: nothing stands there now.
    std::vector<Replaced> done;
    std::set<std::string> taken_away;
    // The folders the restore's removals left empty and took away (full paths): only those does a
    // put-back make anew.
    std::set<std::string> emptied;
    for (const auto& [path, mode] : taken_out) {
        done.push_back(Replaced{path, mode, true});
        taken_away.insert(path);
    }
    const auto holds_record = [&](const std::string& path) {
        on_restore_write(path);
        return holds_entry(repo, taken_away.count(path) ? nullptr : recorded, workdir, recorded_spelling(path), true);
    };
    const auto still_recorded = [&](const std::string& path) {
        if (holds_record(path)) return true;
        changed.add(path);
        return false;
    };
    const mode_t mask = files::current_umask();
    std::vector<std::string> kept_changed;
    for (const std::string& path : removed) {
        struct stat st {};
        if (!under_real_folders(workdir, path) || ::lstat((workdir / path).c_str(), &st) != 0) continue;
        // A file the restored state lacks that changed since the record (a dev server's log) stays,
        // for the removal of untracked files to name: taking it away would lose its newest bytes,
        // and stopping the restore for it would make every restore fail while the server runs.
        if (!holds_record(path)) {
            kept_changed.push_back(path);
            continue;
        }
        auto taken = remove_checked(stage, repo, tree_entry_at(recorded, path).get(), workdir, path, "removing ",
                                    &emptied);
        if (!taken) return tolvane::fail("Failed to restore: " + taken.error());
        if (*taken == Removal::changed || *taken == Removal::held_open) {
            kept_changed.push_back(path);
            continue;
        }
        if (*taken == Removal::removed) done.push_back(Replaced{path, st.st_mode, true});
        // Nothing stands there now; the tree may hold a link there, written below.
        taken_away.insert(path);
    }

    // A file that kept changing under the comparison's hash is taken as the record holds it: one
    // the tree holds otherwise is written, and its last check stops the restore with its name.
    libgit::Diff differing;
    if (changed.empty()) {
        const git_diff_options plain = GIT_DIFF_OPTIONS_INIT;
        std::vector<std::string> held;
        auto compared = compare_while_files_change(
            repo, index.get(), plain,
            [&](git_diff** out, const git_diff_options& with) {
                return git_diff_tree_to_workdir_with_index(out, repo, tree, &with);
            },
            held);
        if (!compared) return tolvane::fail("Failed to restore: " + compared.error());
        differing = std::move(compared).value();
    }
    const std::size_t deltas = differing ? git_diff_num_deltas(differing.get()) : 0;
    std::vector<Unwritten> left;
    for (std::size_t i = 0; i < deltas && changed.empty(); ++i) {
        const git_diff_delta* delta = git_diff_get_delta(differing.get(), i);
        // The tree is the old side: MODIFIED has other bytes in the work tree, DELETED none there.
        if (delta->status != GIT_DELTA_MODIFIED && delta->status != GIT_DELTA_DELETED) continue;
        const git_diff_file& wanted = delta->old_file;
        const std::string path = wanted.path;
        if (hidden.count(path)) continue;
        if (wanted.mode == GIT_FILEMODE_COMMIT) {
            // What a gitlink's folder holds is another repository's; the folder itself is nothing to
            // lose or keep.
            std::error_code ec;
            if (under_real_folders(workdir, path)) fs::create_directories(workdir / path, ec);
            continue;
        }
        const bool link = wanted.mode == GIT_FILEMODE_LINK;
        if (!link && wanted.mode != GIT_FILEMODE_BLOB && wanted.mode != GIT_FILEMODE_BLOB_EXECUTABLE) continue;
        const auto leave = [&](std::string reason) { left.push_back(Unwritten{path, std::move(reason)}); };
        git_blob* blob_raw = nullptr;
        if (int rc = git_blob_lookup(&blob_raw, repo, &wanted.id); rc != 0) {
            leave(libgit::error_text(rc));
            continue;
        }
        const libgit::Blob blob(blob_raw);
        const fs::path target = workdir / wanted.path;
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) {
            leave(ec.message());
            continue;
        }
        const std::string_view bytes(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                     static_cast<std::size_t>(git_blob_rawsize(blob.get())));
        // A file replaced keeps its own permission bits (a private file stays private), taking only
        // the executable bit from the tree; a new one gets the tree's mode under the umask.
        const bool executable = wanted.mode == GIT_FILEMODE_BLOB_EXECUTABLE;
        struct stat replaced {};
        const bool stood = ::lstat(target.c_str(), &replaced) == 0;
        // An empty folder where the tree holds a file holds nothing to lose; one with anything in
        // it stays, and the rename over it fails.
        if (stood && S_ISDIR(replaced.st_mode)) ::rmdir(target.c_str());
        const mode_t mode = stood && S_ISREG(replaced.st_mode) ? platform::replacing_mode(replaced.st_mode, executable)
                                                               : (executable ? 0777 : 0666) & ~mask;
        // Where the folder written into was opened, spelled as it was opened there.
        fs::path parent_at = target.parent_path();
        auto parent = platform::open_folder(parent_at);
        const auto stage_in = [&](const platform::Fd& folder) {
            return link ? platform::stage_link(stage, folder, target.filename().native(), bytes)
                        : platform::stage_file(stage, folder, target.filename().native(), bytes, mode);
        };
        auto staged = parent ? stage_in(*parent) : tolvane::Err(parent.error());
        if (!staged && staged.error().code == ENOENT) {
            parent = folder_made_by_listing(workdir, wanted.path, parent_at);
            if (parent) staged = stage_in(*parent);
        }
        if (!parent) {
            leave(parent.error().text());
            continue;
        }
        if (!staged) {
            leave(staged.error().text());
            continue;
        }
        bool edited = false;
        const auto last_check = [&]() -> tolvane::Status {
            if (still_recorded(path)) return {};
            edited = true;
            return tolvane::fail("changed");
        };
        const libgit::TreeEntry held =
            tree_entry_at(taken_away.count(path) ? nullptr : recorded, recorded_spelling(path));
        const auto edited_meanwhile = [&](bool held_open = false) {
            edited = true;
            changed.add(path, held_open);
        };
        // The entry taken out of its place is judged only while its folder still stands at the
        // path: one renamed away past the last check took the entry along, and the exchange went on
        // in the folder's new place (it goes back there).
        const platform::EntryCheck as_recorded = taken_out_as(repo, held.get(), path, edited_meanwhile);
        const auto taken_out = [&](const platform::Fd& dir, const std::string& name) -> tolvane::Status {
            if (still_stands_at(*parent, parent_at)) return as_recorded(dir, name);
            edited_meanwhile();
            return tolvane::fail("changed");
        };
        // Nothing at the path when the step came to replace it, though the record holds a file or a
        // link there: it was removed (or renamed away) past the last check, and the copy renamed
        // into the empty place would bring it back; so does a new file's place in a folder renamed
        // away since.
        const auto nothing_there = [&]() -> tolvane::Status {
            if (still_stands_at(*parent, parent_at) && (!held || git_tree_entry_type(held.get()) == GIT_OBJECT_TREE))
                return {};
            edited_meanwhile();
            return tolvane::fail("changed");
        };
        if (auto placed = staged->put_in_place(last_check, taken_out, nothing_there); placed)
            done.push_back(Replaced{path, stood ? replaced.st_mode : 0});
        else if (!edited)
            leave(placed.error());
        if (edited) break;
    }
    // A path the restore wrote may have been edited before the last one was written: the restore
    // answers for the whole tree or stops.
    std::vector<std::string> unwritten;
    if (changed.empty()) {
        for (const Replaced& one : done)
            if (!one.taken && !holds_entry(repo, tree, workdir, one.path)) changed.add(one.path);
        for (const Unwritten& one : left) {
            if (holds_entry(repo, tree, workdir, one.path)) continue;
            if (!holds_entry(repo, recorded, workdir, one.path)) {
                changed.add(one.path);
                continue;
            }
            // A file kept above or below the path, edited since the record, stands in its way.
            const std::size_t listed = changed.paths.size();
            for (const std::string& kept : kept_changed)
                if (kept.starts_with(one.path + "/") || one.path.starts_with(kept + "/")) changed.add(kept);
            if (changed.paths.size() == listed)
                unwritten.push_back("writing " + libgit::path_text(one.path.c_str()) + ": " + one.reason);
        }
    }
    if (changed.empty() && !unwritten.empty()) return tolvane::fail("Failed to restore: " + unwritten.front());
    if (!changed.empty()) {
        // Newest first: a link taken out of the way and then written over is put back once.
        std::set<std::string> put_back;
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
            if (!put_back.insert(it->path).second) continue;
            // One that cannot go back (a file saved since where its folder was) is named, and the
            // others still go back.
            const libgit::TreeEntry was = tree_entry_at(recorded, recorded_spelling(it->path));
            if (auto back = put_back_one(repo, stage, was.get(), tree, workdir, *it, changed, emptied);
                !back)
                not_put_back.push_back(back.error());
        }
        return {};
    }
    // The index names the tree once the work tree holds it (an entry whose blob stays keeps its
    // cached file times; one written has none, and the next snapshot reads it).
    if (int rc = git_index_read_tree(index.get(), tree); rc < 0)
        return tolvane::fail("Failed to restore: " + libgit::error_text(rc));
    for (const std::string& path : hidden) {
        const git_index_entry* entry = git_index_get_bypath(index.get(), path.c_str(), 0);
        if (!entry) continue;
        git_index_entry flagged = *entry;
        flagged.flags_extended |= GIT_INDEX_ENTRY_SKIP_WORKTREE;
        flagged.flags |= GIT_INDEX_ENTRY_EXTENDED;
        if (int rc = git_index_add(index.get(), &flagged); rc < 0)
            return tolvane::fail("Failed to restore: " + libgit::error_text(rc));
    }
    if (int rc = write_index(index.get()); rc < 0)
        return tolvane::fail("Failed to restore: " + libgit::error_text(rc));
    return {};
}

// The index the restore wrote, with the status of every file just written, dated back on a
// folder that keeps times to the second or two (`date_index_back`): an edit right after the restore,
// within the second a restored file's time reads, is then seen by the next snapshot.
void date_written_index_back(git_repository* repo, const fs::path& workdir) {
    const platform::FileSystemKind kind = platform::file_system_kind(workdir);
    if (kind.time_step.count() == 0) return;
    git_index* raw = nullptr;
    if (git_repository_index(&raw, repo) != 0) return;
    const libgit::Index index(raw);
    date_index_back(index.get(), workdir, kind.time_step);
}

tolvane::Status move_branch_to(git_repository* repo, const git_oid& target) {
    auto ref = checkpoint_ref(repo);
    if (!ref) return tolvane::fail(ref.error());
    // The folder's restore moves `main` back: a session worktree the agent's git put on `main` while
    // the restore wrote keeps its HEAD where its index and files are.
    if (*ref == "refs/heads/main")
        if (const char* common = git_repository_commondir(repo)) {
            git_oid tip{};
            if (git_reference_name_to_id(&tip, repo, ref->c_str()) == 0) keep_worktrees_off_main(common, libgit::hex(tip));
            else git_error_clear();
        }
    git_reference* raw = nullptr;
    const auto move = [&] { return git_reference_create(&raw, repo, ref->c_str(), &target, 1, "restore checkpoint"); };
    if (int rc = write_past_orphaned_locks(repo, move); rc < 0)
        return tolvane::fail(libgit::error_text(rc));
    libgit::Reference moved(raw);
    return {};
}

Checkpoint restored_checkpoint(const std::string& checkpoint_id, const git_commit* commit) {
    const char* raw = git_commit_message_raw(commit);
    std::string message = raw ? raw : "";
    if (!utf8::valid(message)) message = "(unknown)";
    Checkpoint out;
    out.id = checkpoint_id;
    out.timestamp = static_cast<std::uint64_t>(std::max<git_time_t>(0, git_commit_time(commit)));
    out.kind = checkpoint_kind(message);
    out.message = std::move(message);
    return out;
}

// What the removal decides about one untracked entry.
enum class Untracked { gone, folder, large, unreadable, removable };

tolvane::Result<Untracked> judge_untracked(const fs::path& full, const std::string& relative) {
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) {
        if (errno == ENOENT) return Untracked::gone;
        return tolvane::fail("Failed to inspect " + relative + ": " + files::os_text(errno));
    }
    if (S_ISDIR(st.st_mode)) return Untracked::folder;
    if (!S_ISREG(st.st_mode)) return Untracked::removable;
    if (static_cast<std::uint64_t>(st.st_size) >= MAX_SNAPSHOT_FILE_BYTES) return Untracked::large;
    // Opened only to learn whether a snapshot could have read it; nothing is read.
    const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Untracked::unreadable;
    ::close(fd);
    return Untracked::removable;
}

std::string changed_meanwhile_refusal(const Stopped& changed, const std::vector<std::string>& not_put_back = {},
                                      const std::string& record = {}) {
    std::vector<std::string> paths;
    std::set<std::string> listed;
    bool all_held = true;
    for (const std::string& path : changed.paths) {
        if (!listed.insert(path).second) continue;
        paths.push_back(libgit::path_text(path.c_str()));
        all_held = all_held && changed.held_open.count(path);
    }
    // "putting back <path>: <reason>" as "<path> (<reason>)".
    std::vector<std::string> unplaced;
    for (std::string one : not_put_back) {
        constexpr std::string_view doing = "putting back ";
        if (one.starts_with(doing)) one.erase(0, doing.size());
        if (const std::size_t colon = one.rfind(": "); colon != std::string::npos)
            one = one.substr(0, colon) + " (" + one.substr(colon + 2) + ")";
        unplaced.push_back(std::move(one));
    }
    const std::string unplaced_text =
        not_put_back.empty() ? std::string()
                             : " Tolvane couldn't put back " + first_paths(unplaced, ", and ", " more") +
                                   "; the version from before the restore is kept in checkpoint " + record + ".";
    // Every path stopped because a program holds it open for writing: nothing in it changed, and
    // restoring again meets it so until that program lets go of it.
    if (all_held) {
        const bool one = paths.size() == 1;
        return "Couldn't restore: a program has " + first_paths(paths, ", and ", " more") +
               " open for writing, so Tolvane put back the files it had already restored and left " +
               (one ? "it as it is" : "them as they are") + ". Close " + (one ? "it" : "them") +
               " there and restore again." + unplaced_text;
    }
    return "Couldn't restore: " + first_paths(paths, ", and ", " more") +
           " changed while the restore was writing, so Tolvane put back the files it had already restored and kept " +
           (paths.size() == 1 ? "that change" : "those changes") + ". Restore again to go back to that checkpoint." +
           unplaced_text;
}

// The short id of HEAD's commit: after the record, the commit that holds the state from before
// the restore.
std::string record_id(git_repository* repo) {
    git_object* raw = nullptr;
    if (git_revparse_single(&raw, repo, "HEAD^{commit}") != 0) return "(unknown)";
    const libgit::Object head(raw);
    char text[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(text, sizeof text, git_object_id(head.get()));
    return std::string(text).substr(0, 8);
}

}  // namespace

tolvane::Hook<void(std::string_view path)> on_restore_write([](std::string_view) {});

namespace {

tolvane::Status remove_untracked_checked(git_repository* repo, const git_tree* recorded, platform::WriteStage* stage) {
    const char* workdir_raw = git_repository_workdir(repo);
    if (!workdir_raw) return tolvane::fail("Bare repository not supported");
    const fs::path workdir(workdir_raw);

    auto listed = untracked_paths(repo);
    if (!listed) return tolvane::fail(listed.error());

    std::vector<std::string> large;
    for (const std::string& untracked : *listed) {
        const char* path = untracked.c_str();
        const std::string relative = libgit::path_text(path);
        const fs::path full = workdir / path;
        auto judged = judge_untracked(full, relative);
        if (!judged) return tolvane::fail(judged.error());
        switch (*judged) {
            case Untracked::gone:
            case Untracked::folder:
                continue;
            case Untracked::large:
                large.push_back(relative);
                continue;
            case Untracked::unreadable:
                logging::warn(RESTORE_LOG_TARGET, "restore kept an untracked file it could not open: " + relative);
                continue;
            case Untracked::removable:
                break;
        }
        if (recorded) {
            const libgit::TreeEntry held = tree_entry_at(recorded, path);
            if (!held) {
                logging::warn(RESTORE_LOG_TARGET,
                              "restore kept an untracked file no snapshot holds: " + logging::outside_value(relative));
                continue;
            }
            on_restore_write(path);
            if (!holds_entry(repo, recorded, workdir, path)) {
                logging::warn(RESTORE_LOG_TARGET, "restore kept an untracked file that changed after it was recorded: " +
                                                      logging::outside_value(relative));
                continue;
            }
        }
        if (recorded && stage) {
            // Removed only while it holds what the record holds, proven where it is moved aside.
            auto removed = remove_checked(*stage, repo, tree_entry_at(recorded, path).get(), workdir, path);
            if (!removed) return tolvane::fail("Failed to restore: " + removed.error());
            if (*removed == Removal::changed)
                logging::warn(RESTORE_LOG_TARGET, "restore kept an untracked file that changed after it was recorded: " +
                                                      logging::outside_value(relative));
            if (*removed == Removal::held_open)
                logging::warn(RESTORE_LOG_TARGET, "restore kept an untracked file a program holds open for writing: " +
                                                      logging::outside_value(relative));
            continue;
        }
        // unlink(2) removes a symbolic link itself, never its target.
        if (::unlink(full.c_str()) != 0 && errno != ENOENT)
            return tolvane::fail("Failed to restore: removing " + relative + ": " + files::os_text(errno));
    }
    if (!large.empty())
        logging::info(RESTORE_LOG_TARGET, "restore kept " + std::to_string(large.size()) +
                                              " untracked file(s) too large to snapshot: " +
                                              first_paths(large, " (+", " more)"));
    return {};
}

}  // namespace

tolvane::Status remove_untracked_except_uncaptured(git_repository* repo, const git_tree* recorded) {
    if (!recorded) return remove_untracked_checked(repo, nullptr, nullptr);
    const char* workdir = git_repository_workdir(repo);
    if (!workdir) return tolvane::fail("Bare repository not supported");
    const ExecutableBitsAsked asked(repo);
    platform::WriteStage stage(restore_staging_folder(repo), workdir);
    return remove_untracked_checked(repo, recorded, &stage);
}

tolvane::Result<Checkpoint> restore_checkpoint(const fs::path& gitdir, const std::string& worktree,
                                               const std::string& checkpoint_id) {
    if (auto back = put_back_unfinished_writes(gitdir, worktree); !back) return tolvane::fail(back.error());
    auto repo = open_repo(gitdir, worktree);
    if (!repo) return tolvane::fail(repo.error());
    auto found = checkpoint_commit(repo->get(), checkpoint_id);
    if (!found) return tolvane::fail(found.error());
    libgit::Commit commit = std::move(found).value();
    if (is_empty_baseline_commit(commit.get()))
        return tolvane::fail("Can't restore to the empty baseline \u2014 it predates the first snapshot.");
    git_tree* tree_raw = nullptr;
    if (int rc = git_commit_tree(&tree_raw, commit.get()); rc < 0) return tolvane::fail(libgit::error_text(rc));
    libgit::Tree tree(tree_raw);
    const bool in_session = private_folders::is_session_path(worktree);
    const char* workdir = git_repository_workdir(repo->get());
    if (!workdir) return tolvane::fail("Bare repository not supported");
    const ExecutableBitsAsked asked(repo->get());

    // A session worktree the agent's own git put on another branch (`main`, whose commits are the
    // folder's) is left alone: the restore would move that branch.
    if (in_session) {
        auto ref = checkpoint_ref(repo->get());
        if (!ref) return tolvane::fail(ref.error());
        if (auto own = onto_own_history(repo->get(), *ref); !own) return tolvane::fail(safety_refusal(own.error()));
        // A split or sparse index the agent's git wrote is made whole before the survey reads it;
        // one its live git holds locked stops the restore here, never with libgit2's "unsupported
        // mandatory extension". The record makes it whole again, should that git split it since.
        if (auto whole = make_index_whole(repo->get()); !whole) return tolvane::fail(safety_refusal(whole.error()));
    }
    // A Save stopped once its write into the folder was whole goes onto `main` first: judged
    // against the base, the files it added read as untracked, and the restore kept them.
    if (!in_session) finish_interrupted_save_before_checkpoint(repo->get());
    auto present = survey_present_files(repo->get(), tree.get(), workdir, in_session);
    if (!present) return tolvane::fail("Couldn't restore: " + present.error());
    if (!present->lost.empty()) return tolvane::fail(would_replace_refusal(present->lost));
    const libgit::Tree baseline = head_tree_now(repo->get());
    if (auto recorded = record_present_state(repo->get(), gitdir, worktree, in_session); !recorded)
        return tolvane::fail(recorded.error());
    const libgit::Tree recorded = head_tree_now(repo->get());

    {
        IndexWriteGuard index_lock = lock_index();
        // Each restored file is written in the restore stage's spare folder (in the repository's own
        // files) before its rename into place, when it is on the work tree's file system: a
        // temporary named in the work tree itself would stay there if the process were killed
        // between its naming and the rename. What a killed restore left there is removed first, and
        // what it had moved aside goes back.
        platform::WriteStage stage(restore_staging_folder(repo->get()), workdir);
        Stopped changed;
        auto swept = take_out_what_is_in_the_way(repo->get(), stage, tree.get(), recorded.get(), workdir, changed);
        if (!swept) return tolvane::fail(swept.error());
        std::vector<std::string> not_put_back;
        if (!changed.empty()) {
            // Nothing is written yet: what was taken out of the way before goes back as recorded.
            std::set<std::string> nothing_emptied;
            for (auto it = swept->rbegin(); it != swept->rend(); ++it)
                if (auto back = put_back_one(repo->get(), stage, tree_entry_at(recorded.get(), it->first).get(),
                                             tree.get(), workdir, Replaced{it->first, it->second, true}, changed,
                                             nothing_emptied);
                    !back)
                    not_put_back.push_back(back.error());
            return tolvane::fail(changed_meanwhile_refusal(changed, not_put_back, record_id(repo->get())));
        }
        const std::vector<std::string> users_own = in_session ? std::vector<std::string>{} : present->untracked;
        if (auto written = write_tree_file_by_file(repo->get(), stage, tree.get(), baseline.get(), recorded.get(),
                                                   workdir, *swept, users_own, changed, not_put_back);
            !written)
            return tolvane::fail(written.error());
        if (!changed.empty())
            return tolvane::fail(changed_meanwhile_refusal(changed, not_put_back, record_id(repo->get())));
        if (in_session)
            if (auto removed = remove_untracked_checked(repo->get(), recorded.get(), &stage); !removed)
                return tolvane::fail(removed.error());
        date_written_index_back(repo->get(), workdir);
    }
    if (auto moved = move_branch_to(repo->get(), *git_commit_id(commit.get())); !moved)
        return tolvane::fail(moved.error());
    return restored_checkpoint(checkpoint_id, commit.get());
}

}  // namespace checkpoint
