// The file system's type from the kernel (`fstatfs`); for FUSE whether a block device backs it, and
// for one without what the folder's files read.
#include "platform/file_system_kind.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace platform {

namespace {

// Not in every kernel's headers.
constexpr std::uint32_t NTFS_CLASSIC_MAGIC = 0x5346544e;  // "NTFS", the old read-only driver
#ifndef EXFAT_SUPER_MAGIC
constexpr std::uint32_t EXFAT_SUPER_MAGIC = 0x2011BAB0;
#endif

// FAT's two seconds, the coarsest of them.
constexpr std::chrono::seconds FAT_TIME_STEP{2};

// How much of a folder is read to tell whether its files keep modes: the regular files among the
// first entries of the folder and of the first folders directly in it.
constexpr int SAMPLED_FILES = 64;
constexpr int SAMPLED_ENTRIES = 256;
constexpr int SAMPLED_FOLDERS = 16;

// What the regular files seen so far read: every one the same permission bits, or not.
struct ModesSeen {
    int files = 0;
    int entries = 0;
    bool alike = true;
    mode_t bits = 0;

    bool enough() const { return files >= SAMPLED_FILES || entries >= SAMPLED_ENTRIES || !alike; }
    void add(mode_t mode) {
        const mode_t permission = mode & 07777;
        if (files++ == 0) bits = permission;
        else if (permission != bits) alike = false;
    }
};

// Reads the entries of the folder open as `dir` (which it closes) into `seen`; with `folders`, also
// the names of the folders in it (links not among them).
void read_folder(int dir, ModesSeen& seen, std::vector<std::string>* folders) {
    DIR* listing = ::fdopendir(dir);
    if (!listing) {
        ::close(dir);
        return;
    }
    while (!seen.enough()) {
        const dirent* entry = ::readdir(listing);
        if (!entry) break;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        ++seen.entries;
        struct stat st {};
        if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode)) seen.add(st.st_mode);
        else if (S_ISDIR(st.st_mode) && folders && folders->size() < SAMPLED_FOLDERS) folders->push_back(entry->d_name);
    }
    ::closedir(listing);
}

// Whether the files of `folder` (open as `fd`) keep permission bits as far as they tell: a file
// system that keeps none answers the same bits for every file, the execute bits among them
// (0777 through exfat-fuse, 0755 where a mount's mask takes some away), as no folder whose files
// keep their own modes reads. A folder whose files tell nothing (none is there, or none could be
// read) is taken as keeping none: then a file's executable bit comes from what the repository
// holds and a new one is not executable, which a later look at a folder that does keep modes sets
// right, where the other guess would record every file as executable for good. Only reads: no
// probe file is made, no file's mode changed.
bool files_keep_modes(int fd) {
    ModesSeen seen;
    std::vector<std::string> folders;
    const int top = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return false;
    read_folder(top, seen, &folders);
    for (const std::string& name : folders) {
        if (seen.enough()) break;
        const int below = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (below >= 0) read_folder(below, seen, nullptr);
    }
    if (seen.files == 0) return false;
    return !seen.alike || (seen.bits & S_IXUSR) == 0;
}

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
    std::optional<FileSystemKind> kind;
    if (read) {
        switch (static_cast<std::uint32_t>(fs.f_type)) {
            case MSDOS_SUPER_MAGIC:
            case EXFAT_SUPER_MAGIC: kind = FileSystemKind{false, FAT_TIME_STEP, false}; break;
            case NTFS_CLASSIC_MAGIC: kind = FileSystemKind{false, {}, false}; break;
            // A FUSE file system with a block device of its own ("fuseblk") formats a disk; one
            // without (sshfs, a passthrough or pooling FUSE, perhaps over such a disk) has an
            // anonymous device number, major 0. Either answers whatever its program answers:
            // times as coarse as FAT's, and modes only as its files show them.
            case FUSE_SUPER_MAGIC:
                kind = FileSystemKind{::major(st.st_dev) != 0 ? false : files_keep_modes(fd), FAT_TIME_STEP, false};
                break;
            default: kind = FileSystemKind{}; break;
        }
    }
    ::close(fd);
    return kind;
}

}  // namespace platform
