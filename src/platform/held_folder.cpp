/*
 * Wraps the system calls for locking, making and swapping folders, handing failures back as errno
 * values. The lock belongs to the open descriptor, so closing it, on destruction or when another
 * folder is moved in, lets the lock go.
 */
#include "platform/held_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

HeldFolder::~HeldFolder() {
    if (fd_ >= 0) ::close(fd_);
}

tolvane::Result<HeldFolder, int> hold_folder(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return tolvane::Err{errno};
    // Owned before the lock is tried, so a failed lock closes the descriptor on return; errno is
    // copied into the result before that close.
    HeldFolder folder(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return tolvane::Err{errno};
    return folder;
}

tolvane::Result<HeldFolder, int> make_held_folder(const std::filesystem::path& path, unsigned mode) {
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return tolvane::Err{errno};
    auto held = hold_folder(path);
    if (!held) return held;
    struct stat opened {};
    struct stat named {};
    if (::fstat(held->fd(), &opened) != 0) return tolvane::Err{errno};
    if (::lstat(path.c_str(), &named) != 0) return tolvane::Err{errno};
    // Device and inode together identify a folder. A difference means the name was given to
    // another folder between mkdir and the lock.
    if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) return tolvane::Err{ENOENT};
    return held;
}

std::error_code exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
    return {errno, std::system_category()};
}

bool cannot_exchange(const std::error_code& failure) {
    return failure == std::errc::invalid_argument || failure == std::errc::function_not_supported ||
           failure == std::errc::operation_not_supported;
}

}  // namespace platform
