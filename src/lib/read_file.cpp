// The state-file reader of write_atomic.h: whole files, regular files only, up to a limit, and its
// two faces for callers that tell "not there" from the other failures or that do not.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <system_error>

#include "lib/write_atomic.h"

namespace tolvane {
namespace fs = std::filesystem;

int read_regular_fd(int fd, std::string& out, std::uint64_t limit) {
    struct stat st {};
    int err = 0;
    if (::fstat(fd, &st) != 0) err = errno;
    else if (S_ISDIR(st.st_mode)) err = EISDIR;
    else if (!S_ISREG(st.st_mode)) err = EINVAL;
    else if (static_cast<std::uint64_t>(st.st_size) > limit) err = EFBIG;
    out.clear();
    // Room for the whole file as it was measured, and a byte more to see it grew: growing the text
    // a read at a time copied every byte read so far at each doubling. The size may no longer be
    // true (the file shrank meanwhile): room refused is not a failure, the text then grows as it
    // comes and needs only what the file holds.
    if (err == 0) {
        try {
            out.reserve(static_cast<std::size_t>(st.st_size) + 1);
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
    }
    char buffer[64 * 1024];
    while (err == 0) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) break;
        try {
            out.append(buffer, static_cast<std::size_t>(n));
        } catch (const std::bad_alloc&) {
            err = ENOMEM;
            break;
        }
        if (out.size() > limit) err = EFBIG;  // it grew since it was measured
    }
    if (err != 0) {
        out.clear();
        out.shrink_to_fit();
    } else if (out.size() < static_cast<std::size_t>(st.st_size) && out.capacity() - out.size() > 65536) {
        // It shrank since it was measured: the room of the size it had goes.
        out.shrink_to_fit();
    }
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

std::string read_failure_text(int err, std::uint64_t limit, bool follow_links) {
    switch (err) {
        case EINVAL: return "not a regular file";
        case EFBIG: return "larger than " + std::to_string(limit) + " bytes";
        case ELOOP:
            // O_NOFOLLOW answers ELOOP for a link in the file's own place.
            if (!follow_links) return "a symbolic link";
            break;
        default: break;
    }
    return std::system_category().message(err);
}

Result<std::optional<std::string>> read_regular_if_exists(const fs::path& path, std::uint64_t limit,
                                                          bool follow_links) {
    std::string bytes;
    const int err = read_regular_file(path, bytes, limit, follow_links);
    if (err == 0) return std::optional<std::string>{std::move(bytes)};
    if (err == ENOENT) return std::optional<std::string>{};
    return fail(read_failure_text(err, limit, follow_links));
}

std::optional<std::string> read_or_none(const fs::path& path, std::uint64_t limit) {
    std::string bytes;
    if (read_regular_file(path, bytes, limit, true) != 0) return std::nullopt;
    return bytes;
}

}  // namespace tolvane
