// Whole-file reads for the workspace store.
#include "workspaces/file_bytes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace workspaces::detail {

tolvane::Result<std::optional<std::string>> read_bytes(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // ENOENT alone means "not there" and gives an empty optional. Other failures, such as a
        // denied permission, are errors, so a caller can tell an absent file from an unreadable
        // one.
        if (errno == ENOENT) return std::optional<std::string>();
        return tolvane::fail(std::strerror(errno));
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is kept before close, which may overwrite it.
            const int err = errno;
            ::close(fd);
            return tolvane::fail(std::strerror(err));
        }
        // A read may return less than the buffer holds, so just the n bytes received are appended.
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(bytes));
}

}  // namespace workspaces::detail
