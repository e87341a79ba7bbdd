// Folder descriptors on Linux: openat, openat2, mkdirat, renameat and unlinkat relative to
// descriptors opened O_DIRECTORY | O_NOFOLLOW.
#include "platform/dirfd.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <set>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ground/utf8.h"
#include "lib/write_atomic.h"
#include "logging/logging.h"

namespace platform {
namespace {

tolvane::Err<SysError> last_error() { return tolvane::Err<SysError>{SysError{errno}}; }

// The names inside an open folder, read through a duplicate so `folder` stays usable.
std::vector<std::string> names_in(const Fd& folder) {
    std::vector<std::string> names;
    const int copy = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return names;
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        ::close(copy);
        return names;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(listing);
    return names;
}

std::atomic<bool> walk_always{false};
// Cleared on the first ENOSYS: a kernel older than 5.6 (or a filter that hides the call).
std::atomic<bool> kernel_has_openat2{true};

tolvane::Err<SysError> error_of(int code) { return tolvane::Err<SysError>{SysError{code}}; }

// Reads into `data` until `size` bytes or the file's end, from `at` on when it is given (else
// from where the descriptor stands); how many bytes came.
SysResult<std::size_t> fill(int fd, char* data, std::size_t size, std::optional<off_t> at = std::nullopt) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = at ? ::pread(fd, data + got, size - got, *at + static_cast<off_t>(got))
                             : ::read(fd, data + got, size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// -1 with errno ENOSYS where the kernel lacks the call.
int openat2_beneath(const Fd& root, const std::filesystem::path& below, int flags,
                    __u64 resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS) {
    open_how how{};
    how.flags = static_cast<__u64>(flags);
    how.resolve = resolve;
    const char* path = below.empty() ? "." : below.c_str();
    for (;;) {
        const long fd = ::syscall(SYS_openat2, root.get(), path, &how, sizeof how);
        // The kernel asks for a retry when a rename elsewhere raced the lookup.
        if (fd < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        return static_cast<int>(fd);
    }
}

// A folder on the way of a walk, opened only to look up the next name in it (O_PATH): like the
// kernel's own lookup it needs search permission there, not read permission, so a folder of mode
// 0100 or 0300 is passed through as openat2 passes it. A link there fails.
SysResult<Fd> pass_folder_at(const Fd& parent, const std::string& name) {
    const int fd = ::openat(parent.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return last_error();
    return Fd(fd);
}

SysResult<Fd> walk_beneath(const Fd& root, const std::filesystem::path& below, int flags) {
    if (below.is_absolute()) return error_of(EXDEV);
    std::vector<std::string> parts;
    for (const auto& part : below) {
        if (part.empty() || part == ".") continue;
        if (part == "..") return error_of(EXDEV);
        parts.push_back(part.string());
    }
    if (parts.empty()) {
        const int fd = ::openat(root.get(), ".", flags);
        if (fd < 0) return last_error();
        return Fd(fd);
    }
    Fd owned;
    const Fd* current = &root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto next = pass_folder_at(*current, parts[i]);
        if (!next) {
            // O_DIRECTORY | O_NOFOLLOW on a link fails ENOTDIR; name it as the link it is.
            auto kind = entry_kind_at(*current, parts[i]);
            if (kind && *kind == EntryKind::link) return error_of(ELOOP);
            return tolvane::Err<SysError>{next.error()};
        }
        owned = std::move(*next);
        current = &owned;
    }
    Fd last(::openat(current->get(), parts.back().c_str(), flags | O_NOFOLLOW));
    if (last.get() < 0) return last_error();
    // O_PATH | O_NOFOLLOW opens a link itself rather than failing on it.
    struct stat st {};
    if (::fstat(last.get(), &st) != 0) return last_error();
    if (S_ISLNK(st.st_mode)) return error_of(ELOOP);
    return last;
}

}  // namespace

std::string SysError::text() const { return std::strerror(code); }

std::string SysError::described() const { return os_error_text(code); }

std::string os_error_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

SysResult<Fd> open_folder(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    return Fd(fd);
}

SysResult<Fd> open_beneath(const Fd& root, const std::filesystem::path& below, int flags) {
    flags |= O_CLOEXEC;
    if (!walk_always.load() && kernel_has_openat2.load()) {
        const int fd = openat2_beneath(root, below, flags);
        if (fd >= 0) return Fd(fd);
        if (errno != ENOSYS) return last_error();
        kernel_has_openat2.store(false);
    }
    return walk_beneath(root, below, flags);
}

SysResult<Fd> open_folder_at(const Fd& parent, const std::string& name) {
    const int fd = ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return last_error();
    return Fd(fd);
}

SysResult<EntryKind> entry_kind_at(const Fd& parent, const std::string& name) {
    struct stat st {};
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return EntryKind::missing;
        return last_error();
    }
    if (S_ISLNK(st.st_mode)) return EntryKind::link;
    if (S_ISDIR(st.st_mode)) return EntryKind::folder;
    return EntryKind::other;
}

SysResult<void> make_folder_at(const Fd& parent, const std::string& name, unsigned mode) {
    if (::mkdirat(parent.get(), name.c_str(), static_cast<mode_t>(mode)) != 0) return last_error();
    return {};
}

SysResult<Fd> create_file_at(const Fd& parent, const std::string& name) {
    const int fd =
        ::openat(parent.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return last_error();
    return Fd(fd);
}

SysResult<void> write_all(const Fd& file, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

SysResult<Fd> open_append_at(const Fd& parent, const std::string& name) {
    // O_NONBLOCK: a pipe at the name without a reader fails at once (ENXIO) instead of waiting for
    // one; any other entry that is no regular file (a pipe with a reader, a device) is refused
    // before a byte goes into it. Blocking writes again afterwards.
    Fd fd(::openat(parent.get(), name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                   0666));
    if (fd.get() < 0) return last_error();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return last_error();
    if (!S_ISREG(st.st_mode)) return error_of(EINVAL);
    if (::fcntl(fd.get(), F_SETFL, O_APPEND) != 0) return last_error();
    return fd;
}

SysResult<Fd> create_file_exclusive_at(const Fd& parent, const std::string& name) {
    const int fd = ::openat(parent.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return last_error();
    return Fd(fd);
}

bool exists_at(const Fd& parent, const std::string& name) {
    struct stat st {};
    return ::fstatat(parent.get(), name.c_str(), &st, 0) == 0;
}

SysResult<std::uint64_t> size_of(const Fd& fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return last_error();
    return static_cast<std::uint64_t>(st.st_size);
}

SysResult<Fd> open_beneath_no_links(const Fd& root, const std::filesystem::path& below, int flags) {
    flags |= O_CLOEXEC;
    if (!walk_always.load() && kernel_has_openat2.load()) {
        const int fd = openat2_beneath(root, below, flags, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
        if (fd >= 0) return Fd(fd);
        if (errno != ENOSYS) return last_error();
        kernel_has_openat2.store(false);
    }
    return walk_beneath(root, below, flags);
}

SysResult<Fd> make_folders_beneath(const Fd& root, const std::filesystem::path& below, unsigned mode) {
    if (below.is_absolute()) return error_of(EXDEV);
    auto current = pass_folder_at(root, ".");
    if (!current) return current;
    for (const auto& part : below) {
        if (part.empty() || part == ".") continue;
        if (part == "..") return error_of(EXDEV);
        const std::string name = part.string();
        // Made first, then entered: a folder that appears meanwhile is as good as ours, and a
        // link put there is refused when entered.
        if (::mkdirat(current->get(), name.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
            return last_error();
        }
        auto next = pass_folder_at(*current, name);
        if (!next) {
            auto kind = entry_kind_at(*current, name);
            if (kind && *kind == EntryKind::link) return error_of(ELOOP);
            return next;
        }
        current = std::move(next);
    }
    return current;
}

namespace {

// The copy behind both `copy_file_nofollow`: `to_parent` AT_FDCWD for a path. Past `max_bytes`
// it stops with EFBIG: at once when the open file's size says so (nothing made), else once the
// bytes copied pass it, each step asking for no more than one byte past the limit.
SysResult<void> copy_file_to(const Fd& from_parent, const std::string& name, int to_parent, const char* to,
                             std::uint64_t max_bytes) {
    // A pipe or a device is refused before it is opened: opening one acts on it (a program waiting
    // to write into the pipe goes on, to find its reader gone). One swapped in after this test is
    // still refused below; O_NONBLOCK: opening a pipe then must not wait for a writer.
    struct stat before {};
    if (::fstatat(from_parent.get(), name.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(before.st_mode)) return error_of(ELOOP);
        if (!S_ISREG(before.st_mode)) return error_of(EINVAL);
    }
    Fd in(::openat(from_parent.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0) return last_error();
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return last_error();
    if (!S_ISREG(st.st_mode)) return error_of(EINVAL);
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return error_of(EFBIG);
    const mode_t mode = st.st_mode & 0777;
    Fd out(::openat(to_parent, to, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.get() < 0) return last_error();
    if (::fchmod(out.get(), mode) != 0) return last_error();
    constexpr std::uint64_t STEP = std::uint64_t{1} << 30;
    std::uint64_t copied = 0;
    // At most one byte past the limit per step: enough to tell a file that passes it.
    const auto step = [&](std::uint64_t most) {
        const std::uint64_t room = max_bytes - copied;  // copied never passes max_bytes here
        return static_cast<std::size_t>(std::min(most, room == UINT64_MAX ? room : room + 1));
    };
    bool in_kernel = true;
    std::vector<char> buffer;
    for (;;) {
        if (in_kernel) {
            const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, step(STEP), 0);
            if (n > 0) {
                copied += static_cast<std::uint64_t>(n);
                if (copied > max_bytes) return error_of(EFBIG);
                continue;
            }
            if (n == 0) return {};
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return last_error();
            in_kernel = false;  // a file system without it: copy through memory from here on
            buffer.resize(std::size_t{1} << 20);
        }
        const ssize_t n = ::read(in.get(), buffer.data(), step(buffer.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) return {};
        copied += static_cast<std::uint64_t>(n);
        if (copied > max_bytes) return error_of(EFBIG);
        if (auto written = write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n))); !written) {
            return written;
        }
    }
}

}  // namespace

SysResult<void> copy_file_nofollow(const Fd& from_parent, const std::string& name, const std::filesystem::path& to,
                                   std::uint64_t max_bytes) {
    return copy_file_to(from_parent, name, AT_FDCWD, to.c_str(), max_bytes);
}

SysResult<void> copy_file_nofollow(const Fd& from_parent, const std::string& name, const Fd& to_parent,
                                   const std::string& to_name, std::uint64_t max_bytes) {
    return copy_file_to(from_parent, name, to_parent.get(), to_name.c_str(), max_bytes);
}

namespace {

// The names a listing of `folder` gives, "." and ".." left out; with `regular_only`, only those
// the listing itself types as regular files.
SysResult<std::vector<std::string>> listed_names(const Fd& folder, bool regular_only) {
    const int copy = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return last_error();
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        const int code = errno;
        ::close(copy);
        return error_of(code);
    }
    ::rewinddir(listing);  // the duplicate shares the offset of an earlier listing
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (!entry) break;
        const std::string_view name = entry->d_name;
        if (regular_only ? entry->d_type == DT_REG : name != "." && name != "..") names.emplace_back(name);
    }
    const int code = errno;
    ::closedir(listing);
    if (code != 0) return error_of(code);
    return names;
}

}  // namespace

SysResult<std::vector<std::string>> list_names(const Fd& folder) { return listed_names(folder, false); }

SysResult<std::vector<std::string>> list_regular_file_names(const Fd& folder) { return listed_names(folder, true); }

SysResult<Fd> open_folder_beneath(const Fd& root, const std::filesystem::path& below) {
    return open_beneath_no_links(root, below, O_RDONLY | O_DIRECTORY);
}

bool EntryStatus::is_folder() const { return S_ISDIR(mode); }
bool EntryStatus::is_regular() const { return S_ISREG(mode); }
bool EntryStatus::is_link() const { return S_ISLNK(mode); }
bool EntryStatus::owner_runs() const { return (mode & S_IXUSR) != 0; }

namespace {
EntryStatus entry_status_of(const struct stat& st) {
    EntryStatus out;
    out.mode = static_cast<std::uint32_t>(st.st_mode);
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.inode = static_cast<std::uint64_t>(st.st_ino);
    out.uid = static_cast<std::uint32_t>(st.st_uid);
    out.gid = static_cast<std::uint32_t>(st.st_gid);
    out.modified_s = st.st_mtim.tv_sec;
    out.modified_ns = st.st_mtim.tv_nsec;
    out.changed_s = st.st_ctim.tv_sec;
    out.changed_ns = st.st_ctim.tv_nsec;
    return out;
}
}  // namespace

SysResult<EntryStatus> status_at(const Fd& parent, const std::string& name) {
    if (name.find('\0') != std::string::npos) return error_of(EINVAL);
    struct stat st {};
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
    return entry_status_of(st);
}

SysResult<EntryStatus> status_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return last_error();
    return entry_status_of(st);
}

SysResult<std::string> read_tail(const std::filesystem::path& path, std::size_t count) {
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0) return last_error();
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return last_error();
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t start = size > count ? size - count : 0;
    std::string out(static_cast<std::size_t>(size - start), '\0');
    auto got = fill(file.get(), out.data(), out.size(), static_cast<off_t>(start));
    if (!got) return tolvane::Err<SysError>{got.error()};
    out.resize(*got);
    return out;
}


SysResult<OpenedRegular> open_regular_file(const std::filesystem::path& path) {
    if (path.native().find('\0') != std::string::npos) return error_of(EINVAL);
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0) return last_error();
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return last_error();
    if (!S_ISREG(st.st_mode)) return error_of(EINVAL);
    return OpenedRegular{std::move(file), static_cast<std::uint64_t>(st.st_size)};
}

SysResult<std::string> read_at(const Fd& file, std::uint64_t offset, std::size_t count) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return error_of(EINVAL);
    std::string bytes(count, '\0');
    auto got = fill(file.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (!got) return tolvane::Err<SysError>{got.error()};
    bytes.resize(*got);
    return bytes;
}

SysResult<FileEnds> read_regular_ends(const std::filesystem::path& path, std::size_t head, std::size_t tail) {
    auto opened = open_regular_file(path);
    if (!opened) return tolvane::Err<SysError>{opened.error()};
    FileEnds ends;
    ends.size = opened->size;
    auto first = read_at(opened->file, 0, static_cast<std::size_t>(std::min<std::uint64_t>(head, ends.size)));
    if (!first) return tolvane::Err<SysError>{first.error()};
    ends.head = std::move(*first);
    const std::uint64_t start = ends.size > tail ? ends.size - tail : 0;
    auto last = read_at(opened->file, start, static_cast<std::size_t>(ends.size - start));
    if (!last) return tolvane::Err<SysError>{last.error()};
    ends.tail = std::move(*last);
    return ends;
}

SysResult<std::uint64_t> size_at(const Fd& parent, const std::string& name) {
    struct stat st {};
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
    return static_cast<std::uint64_t>(st.st_size);
}

namespace {
FileStamp stamp_of(const struct stat& st) {
    return FileStamp{static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino),
                     st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// The regular file at `name`, opened for reading without following a link and without waiting on
// a pipe, its status read from the open descriptor: EINVAL for anything but a regular file.
SysResult<std::pair<Fd, struct stat>> open_regular_at(const Fd& parent, const std::string& name) {
    if (name.find('\0') != std::string::npos) return error_of(EINVAL);
    Fd file(::openat(parent.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return last_error();
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return last_error();
    if (!S_ISREG(st.st_mode)) return error_of(EINVAL);
    return std::pair<Fd, struct stat>(std::move(file), st);
}
}  // namespace

SysResult<std::uint64_t> regular_size_at(const Fd& parent, const std::string& name) {
    auto stamp = regular_stamp_at(parent, name);
    if (!stamp) return tolvane::Err<SysError>{stamp.error()};
    return stamp->size;
}

SysResult<FileStamp> regular_stamp_at(const Fd& parent, const std::string& name) {
    if (name.find('\0') != std::string::npos) return error_of(EINVAL);
    struct stat st {};
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
    if (!S_ISREG(st.st_mode)) return error_of(EINVAL);
    return stamp_of(st);
}

SysResult<FileStamp> regular_stamp_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return last_error();
    if (!S_ISREG(st.st_mode)) return error_of(EINVAL);
    return stamp_of(st);
}

SysResult<FileStamp> file_stamp_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return last_error();
    return stamp_of(st);
}

namespace {
// What is left of the open regular `file`, whole: the state files' reader's own read (EFBIG past
// `max_bytes`, also for a file that grows while it is read; ENOMEM when the memory is refused).
SysResult<std::string> read_rest(const Fd& file, std::uint64_t max_bytes) {
    std::string bytes;
    if (const int err = tolvane::read_regular_fd(file.get(), bytes, max_bytes); err != 0) return error_of(err);
    return bytes;
}
}  // namespace

SysResult<std::string> read_regular_at(const Fd& parent, const std::string& name, std::uint64_t max_bytes,
                                       FileStamp* opened) {
    auto opened_file = open_regular_at(parent, name);
    if (!opened_file) return tolvane::Err<SysError>{opened_file.error()};
    const struct stat& st = opened_file->second;
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return error_of(EFBIG);
    if (opened) *opened = stamp_of(st);
    return read_rest(opened_file->first, max_bytes);
}

SysResult<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                         std::uint32_t* kind) {
    if (kind) *kind = 0;
    Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return last_error();
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return last_error();
    if (kind) *kind = static_cast<std::uint32_t>(st.st_mode & S_IFMT);
    if (!S_ISREG(st.st_mode)) return error_of(EINVAL);
    return read_rest(file, max_bytes);
}

SysResult<std::string> read_regular_head_at(const Fd& parent, const std::string& name, std::size_t max_bytes) {
    auto opened_file = open_regular_at(parent, name);
    if (!opened_file) return tolvane::Err<SysError>{opened_file.error()};
    const Fd& file = opened_file->first;
    std::string bytes(max_bytes, '\0');
    auto filled = fill(file.get(), bytes.data(), bytes.size());
    if (!filled) return tolvane::Err<SysError>{filled.error()};
    bytes.resize(*filled);
    return bytes;
}

SysResult<void> rename_at(const Fd& from_parent, const std::string& from_name, const Fd& to_parent,
                          const std::string& to_name) {
    if (::renameat(from_parent.get(), from_name.c_str(), to_parent.get(), to_name.c_str()) != 0) {
        return last_error();
    }
    return {};
}

bool rename_flag_refused(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

SysResult<void> rename_without_replacing(const Fd& from_parent, const std::string& from_name, const Fd& to_parent,
                                         const std::string& to_name) {
    const int from = from_parent.get(), to = to_parent.get();
    if (::renameat2(from, from_name.c_str(), to, to_name.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (!rename_flag_refused(errno)) return last_error();
    if (::linkat(from, from_name.c_str(), to, to_name.c_str(), 0) == 0) {
        if (::unlinkat(from, from_name.c_str(), 0) != 0 && errno != ENOENT) return last_error();
        return {};
    }
    if (errno == EEXIST) return last_error();
    struct stat st {};
    if (::fstatat(to, to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return tolvane::Err(SysError{EEXIST});
    if (errno != ENOENT) return last_error();
    if (::renameat(from, from_name.c_str(), to, to_name.c_str()) != 0) return last_error();
    return {};
}

SysResult<void> rename_to_spelling(const Fd& from_parent, const std::string& from_name, const Fd& to_parent,
                                   const std::string& spelling, const std::string& via) {
    auto moved = rename_without_replacing(from_parent, from_name, to_parent, spelling);
    if (moved || via.empty() || via == spelling || moved.error().code != EEXIST ||
        lists_a_spelling_of(to_parent, spelling))
        return moved;
    if (auto back = rename_without_replacing(from_parent, from_name, to_parent, via); !back) return back;
    (void)::renameat(to_parent.get(), via.c_str(), to_parent.get(), spelling.c_str());
    return {};
}

bool lists_a_spelling_of(const Fd& folder, const std::string& name) {
    const int fd = ::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return true;
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        ::close(fd);
        return true;
    }
    const std::string key = utf8::caseless_key(name);
    bool found = false;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (!entry) {
            found = errno != 0;
            break;
        }
        const std::string_view listed(entry->d_name);
        if (listed == "." || listed == "..") continue;
        if (listed == name || utf8::caseless_key(listed) == key) {
            found = true;
            break;
        }
    }
    ::closedir(listing);
    return found;
}

namespace {

constexpr std::string_view DIRFD_LOG_TARGET = "tolvane_desktop_lib::platform::dirfd";

// Where `name` in `parent` stands, for a warning: the parent's path as the system shows it.
std::string shown_path(const Fd& parent, const std::string& name) {
    std::string link(4096, '\0');
    const std::string proc = "/proc/self/fd/" + std::to_string(parent.get());
    const ssize_t n = ::readlink(proc.c_str(), link.data(), link.size());
    link.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return (link.empty() ? std::string("?") : link) + "/" + name;
}

struct FolderId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FolderId&) const = default;
};

std::optional<FolderId> id_of(const Fd& folder) {
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0) return std::nullopt;
    return FolderId{st.st_dev, st.st_ino};
}

// One folder on the way down: its name in the folder above, its identity (checked when coming
// back up through ".."), and the names below it that could not be removed.
struct Level {
    std::string name;
    FolderId id;
    std::set<std::string> stuck;
};

// Empties the folder open as `top` (the folder `name`), going down one level at a time and back
// up through "..": only the current folder and its parent are open, whatever the depth. False
// when something stays.
bool empty_folder(Fd top, const std::string& name) {
    auto top_id = id_of(top);
    if (!top_id) return false;
    std::vector<Level> levels{{name, *top_id, {}}};
    Fd current = std::move(top);
    bool whole = true;
    for (;;) {
        Level& level = levels.back();
        std::optional<std::string> deeper;
        for (const std::string& child : names_in(current)) {
            if (level.stuck.contains(child)) continue;
            if (::unlinkat(current.get(), child.c_str(), 0) == 0) continue;
            // EISDIR (or EPERM on some systems) for a folder; an empty one goes at once.
            if (::unlinkat(current.get(), child.c_str(), AT_REMOVEDIR) == 0) continue;
            if (errno == ENOTEMPTY || errno == EEXIST) {
                deeper = child;
                break;
            }
            if (errno != ENOENT) level.stuck.insert(child);
        }
        if (deeper) {
            auto below = open_folder_at(current, *deeper);
            auto below_id = below ? id_of(*below) : std::nullopt;
            if (!below_id) {
                level.stuck.insert(*deeper);
                continue;
            }
            levels.push_back({*deeper, *below_id, {}});
            current = std::move(*below);
            continue;
        }
        if (!level.stuck.empty()) whole = false;
        if (levels.size() == 1) return whole;
        // Back up through "..", which must still be the folder we came down from: a folder moved
        // away meanwhile is left alone rather than followed out of the tree.
        Fd up(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const std::string done = level.name;
        levels.pop_back();
        if (up.get() < 0 || id_of(up) != std::optional<FolderId>(levels.back().id)) return false;
        current = std::move(up);
        if (::unlinkat(current.get(), done.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            levels.back().stuck.insert(done);
        }
    }
}

}  // namespace

bool remove_tree_at(const Fd& parent, const std::string& name) {
    if (::unlinkat(parent.get(), name.c_str(), 0) == 0 || errno == ENOENT) return true;
    // EISDIR (or EPERM on some systems) for a folder: empty it first. A link is unlinked above.
    auto folder = open_folder_at(parent, name);
    const bool emptied = folder && empty_folder(std::move(*folder), name);
    if (emptied && (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT)) return true;
    logging::warn(DIRFD_LOG_TARGET, "could not remove all of " + utf8::debug_quoted(shown_path(parent, name)));
    return false;
}

void detail::walk_beneath_always(bool walk) { walk_always.store(walk); }

}  // namespace platform
