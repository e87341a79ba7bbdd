// Folder descriptors on Linux: openat, mkdirat, renameat and unlinkat relative to descriptors
// opened O_DIRECTORY | O_NOFOLLOW.
#include "platform/dirfd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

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

}  // namespace

std::string SysError::text() const { return std::strerror(code); }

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

SysResult<void> rename_at(const Fd& from_parent, const std::string& from_name, const Fd& to_parent,
                          const std::string& to_name) {
    if (::renameat(from_parent.get(), from_name.c_str(), to_parent.get(), to_name.c_str()) != 0) {
        return last_error();
    }
    return {};
}

void remove_tree_at(const Fd& parent, const std::string& name) {
    if (::unlinkat(parent.get(), name.c_str(), 0) == 0) return;
    // EISDIR (or EPERM on some systems) for a folder: empty it first. A link is unlinked above.
    auto folder = open_folder_at(parent, name);
    if (!folder) return;
    for (const std::string& child : names_in(*folder)) remove_tree_at(*folder, child);
    ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
}

}  // namespace platform
