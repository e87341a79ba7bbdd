// A work tree's index made a commit's tree, keeping the file status of what stayed and taking the
// status of what was written.
#include "checkpoint/index_refresh.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <system_error>

#include "checkpoint/repo.h"
#include "lib/utf8.h"
#include "libgit/libgit.h"
#include "logging/logging.h"
#include "platform/file_system_kind.h"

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
std::optional<struct stat> status_if_it_holds(const fs::path& file, git_filemode_t mode, const git_oid& id) {
    struct stat before {};
    if (::lstat(file.c_str(), &before) != 0) return std::nullopt;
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

}  // namespace

tolvane::Status refresh_index_to(git_repository* repo, const std::string& commit, const fs::path& worktree,
                                 const std::vector<std::string>& written) {
    auto tree = revparse_tree(repo, commit);
    if (!tree) return tolvane::fail(tree.error());
    const IndexWriteGuard locked = lock_index();
    git_index* raw = nullptr;
    if (int rc = git_repository_index(&raw, repo); rc < 0) return tolvane::fail(libgit::error_text(rc));
    const libgit::Index index(raw);
    if (int rc = git_index_read(index.get(), 1); rc < 0) return tolvane::fail(libgit::error_text(rc));
    // Each written path first gets the tree's entry with its file's status; then the tree is read
    // in, and libgit2 keeps the status of every entry whose mode and blob the tree holds, these
    // included. In that order the index's cache of trees comes whole from the tree (an entry added
    // after it would mark every folder above it unknown, and every later snapshot would read the
    // whole tree again to rebuild it).
    for (const std::string& path : written) {
        git_tree_entry* raw_held = nullptr;
        if (git_tree_entry_bypath(&raw_held, tree->get(), path.c_str()) != 0) continue;
        const libgit::TreeEntry held(raw_held);
        const auto st = status_if_it_holds(worktree / path, git_tree_entry_filemode(held.get()),
                                           *git_tree_entry_id(held.get()));
        if (!st) continue;
        const git_index_entry entry = entry_with_status(path.c_str(), held.get(), *st);
        if (int rc = git_index_add(index.get(), &entry); rc < 0) return tolvane::fail(libgit::error_text(rc));
    }
    if (int rc = git_index_read_tree(index.get(), tree->get()); rc < 0) return tolvane::fail(libgit::error_text(rc));
    if (int rc = write_index(index.get()); rc < 0) return tolvane::fail(libgit::error_text(rc));
    date_index_back(index.get(), worktree, platform::file_system_kind(worktree).time_step);
    return {};
}

void date_index_back(git_index* index, const fs::path& worktree, std::chrono::seconds time_step) {
    if (time_step.count() == 0) return;
    const char* file = git_index_path(index);
    struct stat st {};
    if (!file || ::stat(file, &st) != 0) return;
    struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    times[1].tv_sec -= static_cast<time_t>(time_step.count());
    if (::utimensat(AT_FDCWD, file, times, 0) != 0)
        logging::warn("tolvane_desktop_lib::checkpoint", "checkpoint snapshot couldn't date the index of " +
                                                             utf8::debug_quoted(worktree.native()) +
                                                             " back: " + std::system_category().message(errno));
}

tolvane::Status refresh_index_to(const fs::path& gitdir, const fs::path& worktree, const std::string& commit,
                                 const std::vector<std::string>& written) {
    auto repo = open_repo(gitdir, worktree.native());
    if (!repo) return tolvane::fail(repo.error());
    return refresh_index_to(repo->get(), commit, worktree, written);
}

}  // namespace checkpoint
