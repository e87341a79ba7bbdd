// Folder descriptors: work that must stay inside a folder whatever links appear below it. A
// folder is opened once; entries are then made, opened, moved and removed relative to its
// descriptor, and every folder below it is opened without following a link, so a link put in
// place of a folder is refused instead of leading the work elsewhere.
//
// Thread-safety: an Fd is owned by one thread at a time; the functions keep no state of their
// own and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"

namespace platform {

// A failed system call: its errno and the system's text for it ("File exists").
struct SysError {
    int code = 0;
    std::string text() const;
    // The form messages carry: "No such file or directory (os error 2)".
    std::string described() const;
};

// An operating-system error as messages show it: the system's description, then " (os error ",
// the number and ")". Every message that names a system error uses this one form.
std::string os_error_text(int code);

template <class T>
using SysResult = tolvane::Result<T, SysError>;

// An owned descriptor, closed with the object.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// What stands at a name, judged without following a link there.
enum class EntryKind { missing, folder, link, other };

// Opens a folder by path, following links on the way (the trusted start of a walk).
SysResult<Fd> open_folder(const std::filesystem::path& path);

// Opens `below` (a path relative to `root`, "" for the root itself) with `flags` (O_* open flags;
// O_CLOEXEC is added) so that what is opened lies beneath `root`, however the entries on the way
// change meanwhile. Where the kernel has openat2 it resolves with RESOLVE_BENEATH |
// RESOLVE_NO_MAGICLINKS: a link that stays beneath `root` is followed, one that leads out of it,
// an absolute link and a ".." above `root` fail with EXDEV, a /proc magic link with ELOOP.
// Elsewhere each component is opened in turn with O_NOFOLLOW: every link on the way, the last
// component included, fails with ELOOP, and ".." and an absolute `below` fail with EXDEV; the
// folders on the way need search permission only, as with openat2.
SysResult<Fd> open_beneath(const Fd& root, const std::filesystem::path& below, int flags);

// Opens the folder `name` inside `parent` with O_DIRECTORY | O_NOFOLLOW: a link there fails.
SysResult<Fd> open_folder_at(const Fd& parent, const std::string& name);

SysResult<EntryKind> entry_kind_at(const Fd& parent, const std::string& name);

// mkdirat: the folder must not exist yet (EEXIST otherwise). `mode` is filtered by the umask.
SysResult<void> make_folder_at(const Fd& parent, const std::string& name, unsigned mode);

// Creates or truncates the regular file `name` in `parent` for writing, with the default
// permissions (0666 filtered by the umask); a link at `name` is refused, never followed.
SysResult<Fd> create_file_at(const Fd& parent, const std::string& name);

SysResult<void> write_all(const Fd& file, std::string_view bytes);

// Opens the regular file `name` in `parent` for appending (O_WRONLY | O_APPEND | O_CREAT |
// O_NOFOLLOW), creating it with the default permissions (0666 filtered by the umask) when
// missing; a link at `name` is refused with ELOOP, never followed.
SysResult<Fd> open_append_at(const Fd& parent, const std::string& name);

// Creates the regular file `name` in `parent` for writing only when nothing stands there (O_EXCL,
// which also refuses a link, dangling or not): EEXIST otherwise. Default permissions.
SysResult<Fd> create_file_exclusive_at(const Fd& parent, const std::string& name);

// Whether something can be found at `name` in `parent`, following a link there (a dangling link
// counts as missing).
bool exists_at(const Fd& parent, const std::string& name);

// The size in bytes of what `fd` refers to (fstat).
SysResult<std::uint64_t> size_of(const Fd& fd);

// Opens `below` (relative to `root`) so that what is opened lies beneath `root` and no link is
// followed on the way or at the end: openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the
// kernel has it, else the component walk of open_beneath. Any link fails with ELOOP, ".." and an
// absolute `below` with EXDEV. O_CLOEXEC is added to `flags`.
SysResult<Fd> open_beneath_no_links(const Fd& root, const std::filesystem::path& below, int flags);

// The folder `below` beneath `root` opened for listing as open_beneath_no_links opens it: a link
// anywhere on the way or at the end fails with ELOOP, something else than a folder with ENOTDIR.
SysResult<Fd> open_folder_beneath(const Fd& root, const std::filesystem::path& below);

// Copies the regular file `name` in `from_parent` to `to` (created or truncated), with the
// permission bits of the source (0777 mask), following a link at neither end: ELOOP when either is
// a link, EINVAL when the source is no regular file (a pipe or a device is refused before it is
// opened, and one swapped in after that test is never waited on). EFBIG when the
// source holds more than `max_bytes`: before anything is made when the open file's size says so,
// else (a file that grows while it is copied, or holds more than its size says) once the bytes
// copied pass it, with at most `max_bytes` + 1 of them written.
SysResult<void> copy_file_nofollow(const Fd& from_parent, const std::string& name, const std::filesystem::path& to,
                                   std::uint64_t max_bytes = UINT64_MAX);
// The same into `to_name` inside the open folder `to_parent`.
SysResult<void> copy_file_nofollow(const Fd& from_parent, const std::string& name, const Fd& to_parent,
                                   const std::string& to_name, std::uint64_t max_bytes = UINT64_MAX);

// The names in an open folder ("." and ".." left out), in the order the system lists them.
SysResult<std::vector<std::string>> list_names(const Fd& folder);
// The names in an open folder that its listing itself says are regular files (a listing that does
// not tell an entry's type leaves it out), in the order the system lists them. A name may be
// replaced right after the listing: it tells where a file stood, never what stands there now.
SysResult<std::vector<std::string>> list_regular_file_names(const Fd& folder);

// The status of what stands somewhere, as the system keeps it: the file type and permission bits
// (`st_mode`), size, inode, owner and group, and the times of the last change of content and of
// status with their nanoseconds.
struct EntryStatus {
    std::uint32_t mode = 0;
    std::uint64_t size = 0;
    std::uint64_t inode = 0;
    std::uint32_t uid = 0, gid = 0;
    std::int64_t modified_s = 0, modified_ns = 0;
    std::int64_t changed_s = 0, changed_ns = 0;
    bool is_folder() const;
    bool is_regular() const;
    bool is_link() const;
    // Whether the owner may run it (the one bit of permission git keeps).
    bool owner_runs() const;
};
// Of `name` in `parent`, a link not followed (fstatat with AT_SYMLINK_NOFOLLOW).
SysResult<EntryStatus> status_at(const Fd& parent, const std::string& name);
// Of what `path` names, links followed.
SysResult<EntryStatus> status_of(const std::filesystem::path& path);

// The last `count` bytes of the file at `path` (fewer when it is shorter), read from one open
// descriptor: the size the open file has then decides where they start.
SysResult<std::string> read_tail(const std::filesystem::path& path, std::size_t count);

// The size of the regular file at `path` and its first `head` and last `tail` bytes (fewer when it
// is shorter), read from one descriptor opened without waiting on a pipe (a link is followed, as
// libgit2 follows one to a pack): EINVAL for anything but a regular file. A reader that tells a file
// by its ends never reads the rest.
struct FileEnds {
    std::uint64_t size = 0;
    std::string head, tail;
};
SysResult<FileEnds> read_regular_ends(const std::filesystem::path& path, std::size_t head, std::size_t tail);

// The regular file at `path` opened for reading (a link followed, as libgit2 follows one to a pack
// index) without waiting on a pipe, and its size then: EINVAL for anything but a regular file.
struct OpenedRegular {
    Fd file;
    std::uint64_t size = 0;
};
SysResult<OpenedRegular> open_regular_file(const std::filesystem::path& path);

// Up to `count` bytes of `file` from `offset` on (fewer at its end), the descriptor's own position
// untouched: a reader that searches a large file reads only where it looks.
SysResult<std::string> read_at(const Fd& file, std::uint64_t offset, std::size_t count);

// The size of what stands at `name` in `parent`, a link not followed.
SysResult<std::uint64_t> size_at(const Fd& parent, const std::string& name);

// The size of the regular file at `name` in `parent`, a link not followed: EINVAL when something
// else stands there.
SysResult<std::uint64_t> regular_size_at(const Fd& parent, const std::string& name);

// The whole content of the regular file at `name` in `parent`, opened without following a link
// and without blocking, then checked on the open descriptor: ELOOP for a link, EINVAL for anything
// but a regular file (a FIFO, a device, a folder), EFBIG past `max_bytes` (also for a file that
// grows while it is read).
// `opened`, when given, receives the identity of the file actually read.
struct FileStamp {
    std::uint64_t size = 0;
    std::uint64_t inode = 0;
    std::int64_t modified_s = 0, modified_ns = 0;
    std::int64_t changed_s = 0, changed_ns = 0;
    bool operator==(const FileStamp&) const = default;
};
SysResult<std::string> read_regular_at(const Fd& parent, const std::string& name, std::uint64_t max_bytes,
                                       FileStamp* opened = nullptr);

// The whole content of the regular file at `path`, opened without waiting on a pipe (a link is
// followed, as libgit2 follows one to an object file) and checked on the open descriptor: EINVAL
// for anything but a regular file, EFBIG past `max_bytes`. `kind`, when given, receives the type
// bits of what was opened (`S_IFMT` of its mode), 0 when nothing was.
SysResult<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                         std::uint32_t* kind = nullptr);

// The first `max_bytes` of the regular file at `name` in `parent` (all of it when it is shorter),
// opened as `read_regular_at` opens it, with the same refusals but no size limit: a reader that
// can tell a file by its head never reads the rest.
SysResult<std::string> read_regular_head_at(const Fd& parent, const std::string& name, std::size_t max_bytes);

// The identity of the regular file at `name` in `parent`, a link not followed: EINVAL when
// something else stands there.
SysResult<FileStamp> regular_stamp_at(const Fd& parent, const std::string& name);

// The identity of the regular file at `path`, a link at its end not followed (lstat): EINVAL when
// something else stands there. It takes no descriptor.
SysResult<FileStamp> regular_stamp_of(const std::filesystem::path& path);

// The identity of what `path` names, links followed (whatever it is).
SysResult<FileStamp> file_stamp_of(const std::filesystem::path& path);

// Makes the folder `below` (plain names relative to `root`, "" for the root) and every missing
// folder above it beneath `root` (mkdirat with `mode`, filtered by the umask; an existing folder
// is fine), entering each without following a link: a link on the way fails with ELOOP, a file
// with ENOTDIR. Answers the folder, opened O_PATH: good as the parent of openat and mkdirat.
SysResult<Fd> make_folders_beneath(const Fd& root, const std::filesystem::path& below, unsigned mode);

// renameat: replaces what stands at the target (a file or a link, which is not followed).
SysResult<void> rename_at(const Fd& from_parent, const std::string& from_name, const Fd& to_parent,
                          const std::string& to_name);

// Moves `from_name` to `to_name` only while nothing stands there: EEXIST, and nothing moved, when
// something does. renameat2(RENAME_NOREPLACE) where the file system takes it; else (FUSE and network
// file systems that refuse the flag) a hard link made under the new name, then the old name
// removed (a process killed between the two leaves both names on one file); else (FAT and exFAT
// through FUSE, which hold no hard links) a look that nothing stands there, then a plain rename:
// on those alone a name made between the two is replaced.
SysResult<void> rename_without_replacing(const Fd& from_parent, const std::string& from_name, const Fd& to_parent,
                                         const std::string& to_name);

// The same to `spelling` on a folder that folds case, where `via` is another spelling the folder
// takes for it (the one the entry was taken away by): a FUSE folder stacked on another answers a
// spelling looked up in the last second from the lower mount's cache, out of reach of any flag of
// ours, as though the entry moved away through another spelling still stood there. Where the
// rename answers EEXIST but the folder's listing holds no spelling of the name (by
// `utf8::caseless_key`), the entry goes to `via` without replacing anything, then is renamed to
// `spelling`: both name one entry there, so that rename replaces nothing of anyone's. The entry
// stays under `via` when that last rename fails. `via` empty or equal to `spelling`: exactly
// `rename_without_replacing`.
SysResult<void> rename_to_spelling(const Fd& from_parent, const std::string& from_name, const Fd& to_parent,
                                   const std::string& spelling, const std::string& via);

// Whether the listing of `folder` holds `name` or a name the same under `utf8::caseless_key`: what
// stands there now, where a look-up by name may be answered from a cache. True too when the folder
// cannot be read (as though it stood). Reads the whole listing.
bool lists_a_spelling_of(const Fd& folder, const std::string& name);

// Whether `error` from renameat2 says the file system takes no such rename at all (the flag, not
// the names, is refused): EINVAL, ENOSYS, EOPNOTSUPP.
bool rename_flag_refused(int error);

// Removes `name` inside `parent` and, for a folder, everything in it, never following a link.
// However deep the tree, only a few descriptors are open at once: the walk goes down one folder at
// a time and back up through "..", checked to be the folder it came from. Best effort: what cannot
// be removed stays, with a warning naming the path, and the answer is false. True when nothing
// stands at `name` any more (also when nothing stood there).
bool remove_tree_at(const Fd& parent, const std::string& name);

namespace detail {
// For tests of the walk on a kernel that has openat2: true makes open_beneath walk everywhere,
// false restores the default.
void walk_beneath_always(bool walk);
}  // namespace detail

}  // namespace platform
