// Atomic state-file writes through a flushed hidden sibling and a rename, and setting aside a
// state file that no longer parses (the readers of the same header are in read_file.cpp).
#include "lib/write_atomic.h"

#include "lib/uuid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <optional>
#include <system_error>

#include "ground/utf8.h"
#include "lib/log_path.h"
#include "logging/logging.h"

namespace tolvane {
namespace fs = std::filesystem;
namespace {

std::string os_text(int err) { return std::system_category().message(err); }

// ".<name>.tmp.<pid>.<uuid>": hidden, and unique among concurrent writers in any process.
std::string temporary_name(const std::string& name) {
    return "." + name + ".tmp." + std::to_string(::getpid()) + "." + uuid_v4();
}

bool has_no_parent(const fs::path& path) {
    return path.empty() || (path.has_root_path() && !path.has_relative_path());
}

// The last component as text, when it names a file: not "." or "..", not a trailing separator,
// valid UTF-8.
std::optional<std::string> file_name_of(const fs::path& path) {
    const std::string name = path.filename().native();
    if (name.empty() || name == "." || name == ".." || !utf8::valid(name)) return std::nullopt;
    return name;
}

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write tmp: " + os_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Writes, flushes and closes the temporary file; on any failure it is closed and the caller
// removes it.
Status fill_temporary(int fd, std::string_view bytes, bool flush) {
    Status written = write_all(fd, bytes);
    if (written && flush && ::fsync(fd) != 0) written = fail("sync tmp: " + os_text(errno));
    // close(2) releases the descriptor even when it reports an error: never retry it.
    if (::close(fd) != 0 && written) written = fail("close tmp: " + os_text(errno));
    return written;
}

// The write through a file without a name (O_TMPFILE) in the open folder `folder`, named `tmp`
// only once it is whole and flushed and renamed over `name` at once: a process killed while it
// writes leaves nothing in the folder (a named temporary would stay there, in the user's own folder
// too). Answers nothing when the file system or the system cannot make or name such a file, and
// the caller writes through a named temporary instead.
std::optional<Status> write_unnamed(int folder, const std::string& name, const std::string& tmp, std::string_view bytes,
                                    bool flush) {
    const int fd = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::nullopt;
        return fail("open tmp: " + os_text(errno));
    }
    Status written = write_all(fd, bytes);
    if (written && flush && ::fsync(fd) != 0) written = fail("sync tmp: " + os_text(errno));
    // linkat(2) names an unnamed file through its /proc link (AT_EMPTY_PATH needs a privilege).
    const std::string proc_link = "/proc/self/fd/" + std::to_string(fd);
    bool linked = false;
    if (written) linked = ::linkat(AT_FDCWD, proc_link.c_str(), folder, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0;
    const int link_error = errno;
    if (::close(fd) != 0 && written) written = fail("close tmp: " + os_text(errno));
    if (!written) {
        if (linked) ::unlinkat(folder, tmp.c_str(), 0);
        return written;
    }
    if (!linked) {
        // No /proc, or a file system that cannot link it: the named way still works.
        if (link_error == ENOENT || link_error == EOPNOTSUPP || link_error == EXDEV || link_error == EPERM)
            return std::nullopt;
        return fail("link tmp: " + os_text(link_error));
    }
    if (::renameat(folder, tmp.c_str(), folder, name.c_str()) != 0) {
        const int err = errno;
        ::unlinkat(folder, tmp.c_str(), 0);
        return fail("rename: " + os_text(err));
    }
    return Status{};
}

Status write_atomic_in(int folder, const std::string& name, std::string_view bytes, bool flush) {
    const std::string tmp = temporary_name(name);
    if (auto unnamed = write_unnamed(folder, name, tmp, bytes, flush)) return *unnamed;
    const int fd = ::openat(folder, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return fail("open tmp: " + os_text(errno));
    if (Status filled = fill_temporary(fd, bytes, flush); !filled) {
        ::unlinkat(folder, tmp.c_str(), 0);
        return filled;
    }
    if (::renameat(folder, tmp.c_str(), folder, name.c_str()) != 0) {
        const int err = errno;
        ::unlinkat(folder, tmp.c_str(), 0);
        return fail("rename: " + os_text(err));
    }
    return {};
}

}  // namespace

namespace detail {

Status write_atomic(const fs::path& path, std::string_view bytes, bool flush) {
    try {
        if (has_no_parent(path)) return fail("path has no parent");
        const auto name = file_name_of(path);
        if (!name) return fail("invalid file name");
        const fs::path parent = path.parent_path();
        const int folder = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) return fail("open tmp: " + os_text(errno));
        const Status written = write_atomic_in(folder, *name, bytes, flush);
        ::close(folder);
        return written;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace detail

Status write_atomic(const fs::path& path, std::string_view bytes) { return detail::write_atomic(path, bytes, true); }

Status write_atomic_at(int folder, const std::string& name, std::string_view bytes) {
    try {
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos || !utf8::valid(name))
            return fail("invalid file name");
        return write_atomic_in(folder, name, bytes, true);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

SetAside set_aside_unreadable(const fs::path& path) {
    SetAside out;
    try {
        const auto name = file_name_of(path);
        if (!name) {
            out.error = "invalid file name";
            return out;
        }
        out.new_path = path.parent_path() / (*name + ".unreadable");
        // rename(2) replaces an older copy in the same step; removing it first would lose the
        // older copy too when this rename then fails.
        if (::rename(path.c_str(), out.new_path.c_str()) == 0) {
            out.moved = true;
            logging::warn(logging::ROOT, log_path(path) + ": unreadable; moved to " +
                                             log_path(out.new_path) + " and rebuilt");
        } else {
            out.error = os_text(errno);
            logging::warn(logging::ROOT, log_path(path) + ": unreadable and not set aside: " + out.error);
        }
    } catch (const std::exception& e) {
        // Setting aside never fails towards its caller; an allocation failure here leaves the
        // answer as it stands.
        if (out.error.empty() && !out.moved) out.error = e.what();
    }
    return out;
}

}  // namespace tolvane
