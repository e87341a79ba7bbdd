// The folder trail: a window of open descriptors over the folders of a walk's way down.
#include "platform/folder_trail.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "logging/logging.h"

namespace platform {

namespace {

constexpr std::string_view TRAIL_LOG_TARGET = "tolvane_desktop_lib::platform::folder_trail";

ListedKind kind_of_mode(mode_t mode) {
    if (S_ISDIR(mode)) return ListedKind::folder;
    if (S_ISLNK(mode)) return ListedKind::link;
    return ListedKind::other;
}

ListedKind kind_of_type(unsigned char type) {
    switch (type) {
        case DT_DIR: return ListedKind::folder;
        case DT_LNK: return ListedKind::link;
        case DT_UNKNOWN: return ListedKind::unknown;
        default: return ListedKind::other;
    }
}

}  // namespace

SysResult<std::vector<ListedEntry>> list_entries(const Fd& folder) {
    // Read through a duplicate, so `folder` stays the caller's; the duplicate shares the offset of
    // any earlier listing, hence the rewind.
    const int copy = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return tolvane::Err<SysError>{SysError{errno}};
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        const int code = errno;
        ::close(copy);
        return tolvane::Err<SysError>{SysError{code}};
    }
    ::rewinddir(listing);
    std::vector<ListedEntry> entries;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (!entry) break;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        entries.push_back(ListedEntry{std::string(name), kind_of_type(entry->d_type)});
    }
    const int code = errno;
    ::closedir(listing);
    // A listing cut short by an error keeps what it read: the walkers skip what they cannot read.
    if (code != 0 && entries.empty()) return tolvane::Err<SysError>{SysError{code}};
    return entries;
}

ListedKind kind_at(const Fd& parent, const std::string& name) {
    struct stat st {};
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return ListedKind::unknown;
    return kind_of_mode(st.st_mode);
}

ListedKind resolved_kind(const Fd& parent, const ListedEntry& entry) {
    return entry.kind == ListedKind::unknown ? kind_at(parent, entry.name) : entry.kind;
}

FolderTrail::FolderTrail(Fd top, std::size_t max_open) : max_open_(max_open < 1 ? 1 : max_open) {
    Level level;
    struct stat st {};
    if (top.get() >= 0 && ::fstat(top.get(), &st) == 0) {
        level.device = st.st_dev;
        level.inode = st.st_ino;
        level.fd = std::move(top);
        open_ = 1;
    } else {
        level.lost = true;
    }
    levels_.push_back(std::move(level));
}

SysResult<void> FolderTrail::enter(const std::string& name) {
    if (lost()) return tolvane::Err<SysError>{SysError{ESTALE}};
    const int fd = ::openat(current().get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return tolvane::Err<SysError>{SysError{errno}};
    Level level;
    level.fd = Fd(fd);
    level.name = name;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return tolvane::Err<SysError>{SysError{errno}};
    level.device = st.st_dev;
    level.inode = st.st_ino;
    levels_.push_back(std::move(level));
    ++open_;
    close_beyond_window();
    return {};
}

void FolderTrail::close_beyond_window() {
    if (open_ <= max_open_) return;
    // The open folders are the nearest ones (and the top), so the one to close sits just outside
    // the window; the top stays open.
    const std::size_t index = levels_.size() - 1 - max_open_;
    Level& oldest = levels_[index];
    if (index > 0 && oldest.fd.get() >= 0) {
        oldest.fd = Fd();
        --open_;
    }
}

// Looks the closed folder `index` up again by name, from the nearest folder above it still open,
// each step checked to be the folder the walk came down through.
bool FolderTrail::reopen_by_name(std::size_t index) {
    std::size_t open = index;
    while (open > 0 && levels_[open].fd.get() < 0) --open;
    if (levels_[open].fd.get() < 0 || levels_[open].lost) return false;
    Fd current(::fcntl(levels_[open].fd.get(), F_DUPFD_CLOEXEC, 0));
    for (std::size_t k = open + 1; k <= index && current.get() >= 0; ++k) {
        Fd next(::openat(current.get(), levels_[k].name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (next.get() < 0 || ::fstat(next.get(), &st) != 0 || st.st_dev != levels_[k].device ||
            st.st_ino != levels_[k].inode)
            return false;
        current = std::move(next);
    }
    if (current.get() < 0) return false;
    levels_[index].fd = std::move(current);
    ++open_;
    return true;
}

bool FolderTrail::leave() {
    if (levels_.size() == 1) return false;
    Level below = std::move(levels_.back());
    levels_.pop_back();
    if (below.fd.get() >= 0) --open_;
    Level& level = levels_.back();
    if (level.fd.get() >= 0 || level.lost) return true;
    // Closed on the way down: back up through "..", which must still be the folder the walk came
    // down from; else down again by name from the nearest folder open. A folder moved away
    // meanwhile is not followed.
    if (below.fd.get() >= 0) {
        Fd up(::openat(below.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (up.get() >= 0 && ::fstat(up.get(), &st) == 0 && st.st_dev == level.device && st.st_ino == level.inode) {
            level.fd = std::move(up);
            ++open_;
            return true;
        }
    }
    if (reopen_by_name(levels_.size() - 1)) return true;
    level.lost = true;
    if (!warned_) {
        warned_ = true;
        logging::warn(TRAIL_LOG_TARGET,
                      "a folder was moved while a walk was below it; the rest of it is passed over as unreadable");
    }
    return true;
}

}  // namespace platform
