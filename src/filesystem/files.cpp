// Reading and writing single files for the UI: the bounded reads, the text read, the base64 read,
// the modification stamp and the write that replaces a file in one rename.
#include "filesystem/files.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "filesystem/file_paths.h"
#include "ground/utf8.h"
#include "lib/uuid.h"

namespace filesystem {

namespace detail {
tolvane::Hook<void(const std::string&)> before_bounded_read{[](const std::string&) {}};
}  // namespace detail

namespace {

// The size as the messages show it: MB with exactly one decimal.
std::string file_size_in_mb_text(std::uint64_t bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1'048'576.0);
    return text;
}

const std::string GREW_PAST_LIMIT_TEXT = "File is too large. Maximum is 5.0 MB.";

// Opens a file for reading without waiting on a FIFO or a device that something swapped in, and
// checks that what was opened is a regular file.
tolvane::Result<int> open_regular_file_for_read(const std::string& path, const std::string& not_file_text) {
    if (path.find('\0') != std::string::npos) return tolvane::fail(not_file_text);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return tolvane::fail(detail::system_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int code = errno;
        ::close(fd);
        return tolvane::fail(detail::system_text(code));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return tolvane::fail(not_file_text);
    }
    // Reads of a regular file never wait; the flag only kept the open from waiting.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// The temporary sibling of a write: ".<uuid>.tmp", 41 bytes whatever the target's name, so a file
// whose name takes a file system's whole 255 bytes can be saved too.
std::string write_temporary_name() { return "." + tolvane::uuid_v4() + ".tmp"; }

// Writes every byte to `fd`; false with errno set on failure.
bool write_contents_fully(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The new file takes the target's owner, group (where the process may set them) and permission
// bits. The owner goes first: changing it clears set-id bits that the mode then puts back.
bool take_target_mode_and_owner(int fd, const struct stat& target) {
    struct stat mine {};
    if (::fstat(fd, &mine) == 0 && (mine.st_uid != target.st_uid || mine.st_gid != target.st_gid)) {
        if (::fchown(fd, target.st_uid, static_cast<gid_t>(-1)) != 0) {
            // Not the owner's to give: keep ours.
        }
        if (::fchown(fd, static_cast<uid_t>(-1), target.st_gid) != 0) {
            // Not a group of ours: keep ours.
        }
    }
    return ::fchmod(fd, target.st_mode & 07777) == 0;
}

}  // namespace

std::string mime_for(const std::string& path) {
    static const std::pair<const char*, const char*> TYPES_BY_EXTENSION[] = {
        {"png", "image/png"},   {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},   {"webp", "image/webp"},     {"svg", "image/svg+xml"},
        {"bmp", "image/bmp"},   {"ico", "image/x-icon"},    {"heic", "image/heic"},
        {"pdf", "application/pdf"}, {"woff", "font/woff"}, {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},    {"otf", "font/otf"},        {"eot", "application/vnd.ms-fontobject"},
    };
    const std::string name = detail::file_name_of(path);
    const auto dot = name.rfind('.');
    // No dot, or a name whose only dot starts it (".png"), has no extension.
    if (dot == std::string::npos || dot == 0) return "application/octet-stream";
    const std::string extension = name.substr(dot + 1);
    if (!utf8::valid(extension)) return "application/octet-stream";
    const std::string lowered = utf8::lower_case(extension);
    for (const auto& [ext, type] : TYPES_BY_EXTENSION)
        if (lowered == ext) return type;
    return "application/octet-stream";
}

tolvane::Result<std::string> read_bounded(int fd) {
    struct stat st {};
    std::size_t initial = 1;
    if (::fstat(fd, &st) == 0 && st.st_size > 0)
        initial = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), READ_LIMIT)) + 1;
    std::string bytes;
    bytes.resize(initial);
    std::size_t filled = 0;
    constexpr std::size_t most = READ_LIMIT + 1;
    int failure = 0;
    while (filled < most) {
        if (filled == bytes.size()) bytes.resize(std::min(most, std::max<std::size_t>(bytes.size() * 2, 8192)));
        const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (failure != 0) return tolvane::fail(detail::system_text(failure));
    if (filled > READ_LIMIT) return tolvane::fail(GREW_PAST_LIMIT_TEXT);
    bytes.resize(filled);
    return bytes;
}

tolvane::Result<std::string> read_file_contents(const std::string& path) {
    // 1. A regular file, links followed, that the path names alone.
    if (auto refused = detail::shown_alike_refusal(path)) return tolvane::fail(*refused);
    struct stat st {};
    if (detail::stat_following(path, st) != 0 || !S_ISREG(st.st_mode)) return tolvane::fail("Path is not a file");
    // 2. Its size, before any byte is read.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > READ_LIMIT) return tolvane::fail("File is too large (" + file_size_in_mb_text(size) + " MB). Maximum is 5 MB.");
    detail::before_bounded_read(path);
    // 3. The read itself is bounded, so a file that grew meanwhile is refused, not read whole.
    auto fd = open_regular_file_for_read(path, "Path is not a file");
    if (!fd) return tolvane::fail(fd.error());
    auto bytes = read_bounded(*fd);
    if (!bytes) return bytes;
    // 4. Strict UTF-8: nothing replaced, the byte-order mark and line ends kept.
    if (!utf8::valid(*bytes)) return tolvane::fail("Binary file — cannot display");
    return bytes;
}

tolvane::Status write_file_contents(const std::string& path, const std::string& contents) {
    // 1. An existing regular file, through its canonical path. A relative path would be taken from
    // wherever the app was started, a folder the UI never names.
    if (!path.starts_with('/')) return tolvane::fail("Path is not absolute");
    if (auto refused = detail::shown_alike_refusal(path)) return tolvane::fail(*refused);
    struct stat st {};
    if (detail::stat_following(path, st) != 0 || !S_ISREG(st.st_mode)) return tolvane::fail("Path is not a file");
    auto canonical = detail::canonical_path(path);
    if (!canonical) return tolvane::fail(canonical.error());
    struct stat target {};
    if (detail::stat_following(*canonical, target) != 0 || !S_ISREG(target.st_mode))
        return tolvane::fail("Resolved path is not a file");
    const auto slash = canonical->rfind('/');
    if (slash == std::string::npos) return tolvane::fail("file has no parent directory");
    const std::string name = canonical->substr(slash + 1);
    if (name.empty()) return tolvane::fail("file has no name");
    const std::string folder = slash == 0 ? "/" : canonical->substr(0, slash);

    // 2. The new bytes in a fresh sibling, readable by its owner alone while they are written (the
    // target may be private); it takes the target's mode and owner before the rename.
    const std::string temporary = (folder == "/" ? "" : folder) + "/" + write_temporary_name();
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return tolvane::fail(detail::system_text(errno));
    const auto give_up = [&](int code) {
        ::unlink(temporary.c_str());
        return tolvane::fail(detail::system_text(code));
    };
    if (!write_contents_fully(fd, contents) || !take_target_mode_and_owner(fd, target)) {
        const int code = errno;
        ::close(fd);
        return give_up(code);
    }
    if (::close(fd) != 0) return give_up(errno);
    // 3. One rename: the target is wholly old or wholly new.
    if (::rename(temporary.c_str(), canonical->c_str()) != 0) return give_up(errno);
    return {};
}

tolvane::Result<std::uint64_t> get_file_modified(const std::string& path) {
    if (auto refused = detail::shown_alike_refusal(path)) return tolvane::fail(*refused);
    struct stat st {};
    if (detail::stat_following(path, st) != 0) return tolvane::fail(detail::system_text(errno));
    if (st.st_mtim.tv_sec < 0) return tolvane::fail("modification time is before the Unix epoch");
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

tolvane::Result<Base64File> read_file_base64_blocking(const std::string& path) {
    // 1. A regular file the path names alone, and its canonical path a regular file too.
    if (auto refused = detail::shown_alike_refusal(path)) return tolvane::fail(*refused);
    struct stat st {};
    if (detail::stat_following(path, st) != 0 || !S_ISREG(st.st_mode)) return tolvane::fail("Path is not a file");
    auto canonical = detail::canonical_path(path);
    if (!canonical) return tolvane::fail(canonical.error());
    if (detail::stat_following(*canonical, st) != 0 || !S_ISREG(st.st_mode))
        return tolvane::fail("Resolved path is not a file");
    // 2. The open file's size.
    auto fd = open_regular_file_for_read(*canonical, "Resolved path is not a file");
    if (!fd) return tolvane::fail(fd.error());
    struct stat opened {};
    if (::fstat(*fd, &opened) != 0) {
        const int code = errno;
        ::close(*fd);
        return tolvane::fail(detail::system_text(code));
    }
    const auto size = static_cast<std::uint64_t>(opened.st_size);
    if (size > READ_LIMIT) {
        ::close(*fd);
        return tolvane::fail("File is too large (" + file_size_in_mb_text(size) + " MB). Maximum is 5.0 MB.");
    }
    // 3. The media type, from the canonical name.
    Base64File file;
    file.mime = mime_for(*canonical);
    // 4. The bounded read, then the encoding.
    detail::before_bounded_read(*canonical);
    auto bytes = read_bounded(*fd);
    if (!bytes) return tolvane::fail(bytes.error());
    std::string encoded(sodium_base64_ENCODED_LEN(bytes->size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(bytes->data()),
                      bytes->size(), sodium_base64_VARIANT_ORIGINAL);
    encoded.resize(std::strlen(encoded.c_str()));
    file.data = std::move(encoded);
    return file;
}

}  // namespace filesystem
