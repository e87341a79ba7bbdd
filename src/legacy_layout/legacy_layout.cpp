// The copy of an older layout: staged copies that never overwrite, and the progress kept in
// `install.json`.
#include "legacy_layout/legacy_layout.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "ground/utf8.h"
#include "lib/uuid.h"
#include "logging/logging.h"

namespace legacy_layout {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TARGET = "tolvane_desktop_lib::legacy_layout";

std::string os_text(int err) { return std::system_category().message(err); }

// "64 MiB", "64 KiB" or "100 bytes".
std::string size_text(std::uint64_t bytes) {
    // Tries the larger unit first and uses a unit only when it divides evenly, so nothing is
    // rounded: 1572864 bytes gives "1536 KiB", and 1536 gives "1536 bytes".
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}
std::string shown(const fs::path& path) { return utf8::lossy(path.native()); }

tolvane::Status os_failure(int err) { return tolvane::fail(os_text(err)); }

// Closes a descriptor on every way out.
struct Fd {
    // Below zero means there is nothing to close, either because the open failed or because the
    // owner has closed the descriptor itself.
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // A copy would close the same number twice, and by then it could belong to another open file.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Moves the bytes with copy_file_range (which lets the file system share extents where it can)
// and falls back to plain reads and writes where the kernel or the file system cannot.
tolvane::Status copy_bytes(int from, int to) {
    bool ranges = true;
    std::vector<char> buffer;
    for (;;) {
        if (ranges) {
            // Null offsets make the kernel read from and advance both descriptors' own positions,
            // which is what lets the fallback carry on mid-file. One call moves at most 1 GiB and
            // may move less, hence the loop.
            const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
            if (n > 0) continue;
            if (n == 0) return {};
            if (errno == EINTR) continue;
            // These errors mean the call cannot serve this pair of files, so the fallback takes
            // over. Others, such as a full disk, end the copy.
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EPERM)
                return os_failure(errno);
            ranges = false;  // go on from the current offsets with reads and writes
            buffer.resize(1 << 17);
        }
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got == 0) return {};
        if (got < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        // A write may take fewer bytes than asked. With 131072 read and 100000 taken, the next
        // round writes the remaining 31072 from offset 100000.
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(to, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR) continue;
                return os_failure(errno);
            }
            done += put;
        }
    }
}

// Contents and permission bits only; times and extended attributes are not kept.
tolvane::Status copy_regular_file(const fs::path& source, const fs::path& target) {
    Fd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (from.fd < 0) return os_failure(errno);
    // Taken from the open descriptor, so the mode belongs to the same file the bytes come from,
    // even if the path is replaced meanwhile.
    struct stat st {};
    if (::fstat(from.fd, &st) != 0) return os_failure(errno);
    // O_EXCL makes an existing target an error instead of truncating it. Mode 0600 keeps the part
    // copy private to its owner until the source's bits are set.
    Fd to(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600));
    if (to.fd < 0) return os_failure(errno);
    if (auto copied = copy_bytes(from.fd, to.fd); !copied) return copied;
    // Set after the bytes are in, so a read-only source still gets written; fchmod is not
    // limited by the file-creation mask.
    if (::fchmod(to.fd, st.st_mode & 07777) != 0) return os_failure(errno);
    // Closed by hand because close can still report a failed write, which the destructor would
    // drop. The field is cleared first so the destructor does not close the number again.
    const int fd = to.fd;
    to.fd = -1;
    if (::close(fd) != 0) return os_failure(errno);
    return {};
}

tolvane::Status copy_link(const fs::path& source, const fs::path& target) {
    std::string text(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(source.c_str(), text.data(), text.size());
        if (n < 0) return os_failure(errno);
        // readlink cuts long text silently and adds no terminator, so a full buffer may mean a
        // cut. Text of exactly 256 bytes fills the first buffer and is accepted on the second try,
        // with 512.
        if (static_cast<std::size_t>(n) < text.size()) {
            text.resize(static_cast<std::size_t>(n));
            break;
        }
        text.resize(text.size() * 2);
    }
    // The link's text is kept as it is, so a relative link resolves from its new place.
    if (::symlink(text.c_str(), target.c_str()) != 0) return os_failure(errno);
    return {};
}

// Recurses through copy_entry and stops at the first failure, leaving the part-filled folder for
// `copy` to remove. The folder's own mode is not carried over: it gets 0777 less the file-creation
// mask.
tolvane::Status copy_folder(const fs::path& source, const fs::path& target) {
    if (auto failed = fail_step("mkdir", target); !failed) return failed;
    if (::mkdir(target.c_str(), 0777) != 0) return os_failure(errno);
    if (auto failed = fail_step("list", source); !failed) return failed;
    std::unique_ptr<DIR, DirCloser> dir(::opendir(source.c_str()));
    if (!dir) return os_failure(errno);
    for (;;) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) return os_failure(errno);
            return {};
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const fs::path path = source / name;
        if (auto failed = fail_step("stat", path); !failed) return failed;
        struct stat st {};
        // Links are not followed, so a link inside the folder is copied as a link and cannot lead
        // the recursion elsewhere.
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return os_failure(errno);
        const mode_t type = st.st_mode & S_IFMT;
        if (type == S_IFDIR || type == S_IFREG || type == S_IFLNK) {
            if (auto copied = copy_entry(path, target / name, type); !copied) return copied;
        } else {
            logging::info(TARGET, "legacy layout: " + shown(path) + " is not a file; it is not copied");
        }
    }
}

// "." + the target's name + ".copy.": every sibling starting with this is a staging item of it.
std::string staging_prefix(const fs::path& name) { return "." + utf8::lossy(name.native()) + ".copy."; }

// Leftovers of a copy that was cut off; a parent that cannot be listed is passed over.
void remove_leftovers(const fs::path& parent, const std::string& prefix, const fs::path& source) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(parent.c_str()));
    if (!dir) return;
    std::vector<fs::path> leftovers;
    while (const dirent* entry = ::readdir(dir.get())) {
        // Names are collected first and removed once the listing is closed, so the folder does not
        // change while being read. The entry goes through the same lossy conversion as the prefix,
        // so names that are not valid UTF-8 still match.
        if (utf8::lossy(entry->d_name).starts_with(prefix)) leftovers.push_back(parent / entry->d_name);
    }
    dir.reset();
    for (const auto& leftover : leftovers) remove_staging(leftover, source);
}

bool exists_unfollowed(const fs::path& path) {
    struct stat st {};
    // lstat also finds a link whose destination is missing, so a dangling link counts as an
    // occupied name.
    return ::lstat(path.c_str(), &st) == 0;
}

enum class Placed { Renamed, TargetExists };

// Puts the staging item in place, never replacing anything that appeared under the target's name
// since the first check. A file system that refuses the no-replace flag gets a second check and a
// plain rename: the window left is the one between that check and the rename.
tolvane::Result<Placed> place(const fs::path& staging, const fs::path& target) {
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return Placed::Renamed;
    // Saved at once, since later calls may overwrite errno.
    const int err = errno;
    if (err == EEXIST) return Placed::TargetExists;
    if (err != EINVAL && err != ENOSYS) return tolvane::fail(os_text(err));
    if (exists_unfollowed(target)) return Placed::TargetExists;
    if (::rename(staging.c_str(), target.c_str()) != 0) return tolvane::fail(os_text(errno));
    return Placed::Renamed;
}

}  // namespace

// Called ahead of the steps with the step's name and path; the default lets each one pass. A
// failed status ends the copy as if the step itself had failed. Callers name the status `failed`,
// but it tests true on success.
tolvane::Hook<tolvane::Status(std::string_view, const fs::path&)> fail_step{
    [](std::string_view, const fs::path&) { return tolvane::Status{}; }};

// `type` must come from an lstat-style check. Whatever is neither a regular file nor a link is
// treated as a folder, so callers filter out sockets, devices and the like first.
tolvane::Status copy_entry(const fs::path& source, const fs::path& target, mode_t type) {
    switch (type & S_IFMT) {
        case S_IFREG:
            if (auto failed = fail_step("copy", source); !failed) return failed;
            return copy_regular_file(source, target);
        case S_IFLNK:
            if (auto failed = fail_step("symlink", source); !failed) return failed;
            return copy_link(source, target);
        default:
            return copy_folder(source, target);
    }
}

// Fills a staging item beside the target, then renames it into place, so a half-made copy does not
// appear under the target's name. True means this call placed the copy; false means there was
// nothing to copy or the target was taken; an error means the attempt failed.
tolvane::Result<bool> copy(const fs::path& source, const fs::path& target, std::uint64_t file_limit) {
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        return tolvane::fail(shown(source) + ": " + os_text(errno));
    }
    const mode_t type = st.st_mode & S_IFMT;
    if (type == S_IFLNK) {
        logging::warn(TARGET, "legacy layout: " + logging::outside_value(shown(source)) + " is a link; it is not copied");
        return false;
    }
    if (type != S_IFREG && type != S_IFDIR) return false;
    // The limit covers a source that is itself a file, and a size equal to it still passes. Files
    // inside a source folder are not measured.
    if (type == S_IFREG && static_cast<std::uint64_t>(st.st_size) > file_limit) {
        logging::warn(TARGET, "legacy layout: " + logging::outside_value(shown(source)) + " is larger than " +
                                  size_text(file_limit) + "; it is not copied");
        return false;
    }
    // Checked before anything is created, so a repeated call after a finished copy leaves the disk
    // alone.
    if (exists_unfollowed(target)) return false;

    const fs::path name = target.filename();
    // A path ending in a slash has an empty filename and is refused here too.
    if (name.empty() || name == "." || name == "..")
        return tolvane::fail(shown(source) + ": the target has no parent folder");
    const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return tolvane::fail(shown(source) + ": no folder for the copy: " + os_text(ec.value()));

    const std::string prefix = staging_prefix(name);
    // Runs before this call picks its own staging name. It removes every staging item of this
    // target, so two copies to one target must not overlap.
    remove_leftovers(parent, prefix, source);
    // Staying in the target's folder keeps the final rename within one file system.
    const fs::path staging = parent / (prefix + tolvane::uuid_v4());

    // Filling and placing share one result, so a failure in either reaches the same cleanup below.
    const auto placed = [&]() -> tolvane::Result<Placed> {
        if (auto filled = copy_entry(source, staging, type); !filled) return tolvane::fail(filled.error());
        return place(staging, target);
    }();
    if (!placed) {
        remove_staging(staging, source);
        return tolvane::fail(shown(source) + ": " + placed.error());
    }
    // Something took the name while the copy was being made; it stays, and the staged copy is
    // dropped.
    if (*placed == Placed::TargetExists) {
        remove_staging(staging, source);
        return false;
    }
    return true;
}

// A failed removal is logged and not returned, so the caller's own result stands. `source` serves
// only the log line.
void remove_staging(const fs::path& path, const fs::path& source) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) {
        fs::remove_all(path, ec);
    } else if (::unlink(path.c_str()) != 0) {
        ec = std::error_code(errno, std::system_category());
    }
    if (ec) logging::warn(TARGET, "legacy layout: a part copy of " + shown(source) + " stays: " + os_text(ec.value()));
}

}  // namespace legacy_layout
