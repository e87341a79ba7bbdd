// The state-file reader of write_atomic.h: whole files, regular files only, up to a limit, and its
// two faces for callers that tell "not there" from the other failures or that do not.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <new>
#include <stdexcept>
#include <system_error>

#include "lib/write_atomic.h"

namespace tolvane {
namespace fs = std::filesystem;

namespace {
// Room left unused past which an answer is copied into room of its own size: a file that shrank
// between its measure and its read keeps no room of the size it had.
constexpr std::size_t MOST_UNUSED_ROOM = 65536;

// Reads until `size` bytes are in or the file ends: how many came, or -1 with errno set.
ssize_t read_into(int fd, char* data, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, data + got, size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// The rest of the regular file `fd`, measured at `measured` bytes, into `out`: 0, or EFBIG past
// `limit` (also for a file that grows while it is read), ENOMEM when the memory is refused, or the
// read's errno.
int read_measured(int fd, std::uint64_t measured, std::string& out, std::uint64_t limit) {
    try {
        // Straight into room of the size the file had when it was measured, and a byte more to
        // see whether it grew since: one allocation, where growing the text a read at a time
        // copied every byte read so far at each doubling (for an index of a few megabytes, a good
        // part of reading it). The size may no longer be true (the file shrank meanwhile, or its
        // file system says a size it does not hold): room refused is no failure, the file is then
        // read as it comes and needs only what it holds.
        try {
            out.resize(static_cast<std::size_t>(measured) + 1);
        } catch (const std::bad_alloc&) {
            out.clear();
        } catch (const std::length_error&) {
            out.clear();
        }
        if (!out.empty()) {
            const ssize_t got = read_into(fd, out.data(), out.size());
            if (got < 0) return errno;
            out.resize(static_cast<std::size_t>(got));
            if (static_cast<std::uint64_t>(got) <= measured) {
                if (out.capacity() - out.size() > MOST_UNUSED_ROOM) out.shrink_to_fit();
                return 0;
            }
        }
        // It grew while it was read (or its size could not be given room): the rest as it comes.
        char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            if (n == 0) break;
            if (out.size() + static_cast<std::size_t>(n) > limit) return EFBIG;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out.size() > limit ? EFBIG : 0;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

}  // namespace

int read_regular_fd(int fd, std::string& out, std::uint64_t limit) {
    struct stat st {};
    int err = 0;
    if (::fstat(fd, &st) != 0) err = errno;
    else if (S_ISDIR(st.st_mode)) err = EISDIR;
    else if (!S_ISREG(st.st_mode)) err = EINVAL;
    else if (static_cast<std::uint64_t>(st.st_size) > limit) err = EFBIG;
    out.clear();
    if (err == 0) err = read_measured(fd, static_cast<std::uint64_t>(st.st_size), out, limit);
    if (err != 0) {
        out.clear();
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
