/*
 * Tests for writers by taking a read lease and dropping it at once; the by-name form opens the
 * entry itself first and closes it after.
 */
#include "platform/open_for_writing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

std::optional<bool> open_for_writing(int fd) {
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        return false;
    }
    if (errno == EAGAIN) return true;
    return std::nullopt;
}

bool held_open_for_writing(int dir, const std::string& name) {
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // Comparing the optional with true makes "can't tell" count as not held.
    const bool held = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && open_for_writing(fd) == true;
    ::close(fd);
    return held;
}

}  // namespace platform
