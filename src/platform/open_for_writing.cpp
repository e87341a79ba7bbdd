#include "platform/open_for_writing.h"

#include <fcntl.h>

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

}  // namespace platform
