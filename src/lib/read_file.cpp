// The state-file readers of write_atomic.h: whole files, regular files only, up to a limit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "lib/write_atomic.h"

namespace tolvane {
namespace fs = std::filesystem;
namespace {

// Reads an open descriptor to its end and closes it.
Result<std::optional<std::string>> read_to_end(int fd) {
    std::string bytes;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fail(std::system_category().message(err));
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>{std::move(bytes)};
}

}  // namespace

Result<std::optional<std::string>> read_if_exists(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return fail(std::system_category().message(errno));
    }
    return read_to_end(fd);
}

int read_regular_fd(int fd, std::string& out, std::uint64_t limit) {
    struct stat st {};
    int err = 0;
    if (::fstat(fd, &st) != 0) err = errno;
    else if (S_ISDIR(st.st_mode)) err = EISDIR;
    else if (!S_ISREG(st.st_mode)) err = EINVAL;
    else if (static_cast<std::uint64_t>(st.st_size) > limit) err = EFBIG;
    out.clear();
    char buffer[64 * 1024];
    while (err == 0) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > limit) err = EFBIG;  // it grew since it was measured
    }
    if (err != 0) out.clear();
    return err;
}

int read_regular_file(const fs::path& file, std::string& out, std::uint64_t limit, bool follow_links) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        out.clear();
        return errno;
    }
    const int err = read_regular_fd(fd, out, limit);
    ::close(fd);
    return err;
}

Result<std::optional<std::string>> read_regular_if_exists(const fs::path& path) {
    std::string bytes;
    const int err = read_regular_file(path, bytes, std::numeric_limits<std::uint64_t>::max(), true);
    if (err == 0) return std::optional<std::string>{std::move(bytes)};
    if (err == ENOENT) return std::optional<std::string>{};
    if (err == EISDIR || err == EINVAL) return fail("not a regular file");
    return fail(std::system_category().message(err));
}

std::optional<std::string> read_or_none(const fs::path& path, std::uint64_t limit) {
    std::string bytes;
    if (read_regular_file(path, bytes, limit, true) != 0) return std::nullopt;
    return bytes;
}

}  // namespace tolvane
