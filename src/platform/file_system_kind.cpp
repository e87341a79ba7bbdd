// The file system's type from the kernel (`fstatfs`), and for FUSE whether a block device backs it.
#include "platform/file_system_kind.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>

namespace platform {

namespace {

// Not in every kernel's headers.
constexpr std::uint32_t NTFS_CLASSIC_MAGIC = 0x5346544e;  // "NTFS", the old read-only driver
#ifndef EXFAT_SUPER_MAGIC
constexpr std::uint32_t EXFAT_SUPER_MAGIC = 0x2011BAB0;
#endif

// FAT's two seconds, the coarsest of them.
constexpr std::chrono::seconds FAT_TIME_STEP{2};

}  // namespace

FileSystemKind file_system_kind(const std::filesystem::path& folder) {
    return known_file_system_kind(folder).value_or(FileSystemKind{});
}

std::optional<FileSystemKind> known_file_system_kind(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct statfs fs {};
    struct stat st {};
    const bool read = ::fstatfs(fd, &fs) == 0 && ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!read) return std::nullopt;
    switch (static_cast<std::uint32_t>(fs.f_type)) {
        case MSDOS_SUPER_MAGIC:
        case EXFAT_SUPER_MAGIC: return FileSystemKind{false, FAT_TIME_STEP, false};
        case NTFS_CLASSIC_MAGIC: return FileSystemKind{false, {}, false};
        // A FUSE file system with a block device of its own ("fuseblk") formats a disk; one
        // without (sshfs, a passthrough) has an anonymous device number, major 0.
        case FUSE_SUPER_MAGIC:
            if (::major(st.st_dev) != 0) return FileSystemKind{false, FAT_TIME_STEP, false};
            return FileSystemKind{true, {}, false};
        default: return FileSystemKind{};
    }
}

}  // namespace platform
