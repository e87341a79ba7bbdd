// JSON-lines files: torn-tail cutting, whole-line appends and range reads.
#include "transcript/jsonl.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <string_view>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

#include "ground/utf8.h"
#include "logging/logging.h"

namespace transcript {

namespace {

constexpr std::uint64_t BACKWARD_CHUNK = 65'536;
constexpr std::size_t LINE_BUFFER = 8'192;
constexpr int LOCK_RETRIES = 40;
constexpr auto LOCK_RETRY_DELAY = std::chrono::milliseconds(5);

// A pending line grows past this before the reader checks, by a scan that keeps nothing, that it
// ends within the record cap: an ordinary line is read once, a damaged one never held whole.
constexpr std::size_t CHECK_LINE_AFTER = std::size_t{1} << 20;

IoError invalid_input(std::string message) {
    return IoError{IoKind::invalid_input, 0, std::move(message)};
}

IoError too_long() {
    return IoError{IoKind::other, 0,
                   "a line longer than " + std::to_string(MAX_RECORD_BYTES) + " bytes: the file cannot be read"};
}

// Reads exactly `size` bytes at `offset`; a short read (the file shrank) is an error.
tolvane::Result<void, IoError> pread_exact(int fd, char* out, std::size_t size, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t got = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return tolvane::Err{os_error(errno)};
        }
        if (got == 0) return tolvane::Err{IoError{IoKind::other, 0, "failed to fill whole buffer"}};
        done += static_cast<std::size_t>(got);
    }
    return {};
}

// Reads up to `size` bytes at `offset`; fewer only at the end of the file.
tolvane::Result<std::size_t, IoError> pread_some(int fd, char* out, std::size_t size,
                                                 std::uint64_t offset) {
    for (;;) {
        ssize_t got = ::pread(fd, out, size, static_cast<off_t>(offset));
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return tolvane::Err{os_error(errno)};
    }
}

void trim_line_end(std::string& line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
}

// The length of the line at `offset` up to its line feed, the end of the file or `end`, whichever
// comes first; scanned in chunks, nothing kept. A line longer than the record cap is `too_long`.
tolvane::Result<std::uint64_t, IoError> line_length(int fd, std::uint64_t offset, std::uint64_t end) {
    std::string chunk(BACKWARD_CHUNK, '\0');
    std::uint64_t length = 0;
    while (offset + length < end) {
        const std::uint64_t left = end - offset - length;
        auto got = pread_some(fd, chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), left)),
                              offset + length);
        if (!got) return tolvane::Err{std::move(got).error()};
        if (*got == 0) break;
        const std::size_t lf = std::string_view(chunk.data(), *got).find('\n');
        if (lf != std::string_view::npos) {
            length += lf;
            break;
        }
        length += *got;
        if (length > MAX_RECORD_BYTES) return tolvane::Err{too_long()};
    }
    if (length > MAX_RECORD_BYTES) return tolvane::Err{too_long()};
    return length;
}

tolvane::Result<int, IoError> open_for_append(const std::filesystem::path& path) {
    // Never through a link: a planted one (conversation files are copied from an earlier build's
    // folder, links kept) would have the log appended to, cut or created anywhere. Never waiting:
    // O_NONBLOCK lets the open of a pipe or device return at once, to be refused below.
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd < 0) return tolvane::Err{os_error(errno)};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return tolvane::Err{os_error(error)};
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return tolvane::Err{IoError{IoKind::other, 0, "not a regular file"}};
    }
    // A regular file never blocks; the flag goes so that nothing reads it otherwise.
    ::fcntl(fd, F_SETFL, O_APPEND);
    return fd;
}

}  // namespace

IoError os_error(int code) { return IoError{IoKind::os, code, std::strerror(code)}; }

std::string display_path(const std::filesystem::path& path) { return utf8::lossy(path.native()); }

tolvane::Result<std::uint64_t, IoError> complete_length(int fd, std::uint64_t size) {
    std::string chunk;
    std::uint64_t end = size;
    while (end > 0) {
        std::uint64_t start = end > BACKWARD_CHUNK ? end - BACKWARD_CHUNK : 0;
        chunk.resize(static_cast<std::size_t>(end - start));
        auto read = pread_exact(fd, chunk.data(), chunk.size(), start);
        if (!read) return tolvane::Err{std::move(read).error()};
        std::size_t lf = chunk.rfind('\n');
        if (lf != std::string::npos) return start + lf + 1;
        // No record is this long, so no torn write left it: the file is not one of ours to cut.
        if (size - start > MAX_RECORD_BYTES) return tolvane::Err{too_long()};
        end = start;
    }
    return std::uint64_t{0};
}

// ---- JsonlFile ----

JsonlFile::JsonlFile(JsonlFile&& other) noexcept
    : fd_(other.fd_), length_(other.length_), broken_(other.broken_) {
    other.fd_ = -1;
}

JsonlFile& JsonlFile::operator=(JsonlFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        length_ = other.length_;
        broken_ = other.broken_;
        other.fd_ = -1;
    }
    return *this;
}

JsonlFile::~JsonlFile() { close(); }

void JsonlFile::close() {
    // Closing the last descriptor of the open file description releases its flock.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

tolvane::Result<JsonlFile, JsonlFile::OpenError> JsonlFile::open_locked(
    const std::filesystem::path& path) {
    auto fd = open_for_append(path);
    if (!fd) return tolvane::Err{OpenError{false, std::move(fd).error()}};
    // flock belongs to the open file description, so a second open in this same process is
    // refused too; fcntl locks would let it through.
    for (int attempt = 0;; ++attempt) {
        if (::flock(*fd, LOCK_EX | LOCK_NB) == 0) break;
        int err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK || attempt >= LOCK_RETRIES) {
            ::close(*fd);
            if (err == EWOULDBLOCK) return tolvane::Err{OpenError{true, {}}};
            return tolvane::Err{OpenError{false, os_error(err)}};
        }
        std::this_thread::sleep_for(LOCK_RETRY_DELAY);
    }
    auto file = from_file(*fd, path);
    if (!file) return tolvane::Err{OpenError{false, std::move(file).error()}};
    return std::move(file).value();
}

tolvane::Result<JsonlFile, IoError> JsonlFile::open_unlocked(const std::filesystem::path& path) {
    auto fd = open_for_append(path);
    if (!fd) return tolvane::Err{std::move(fd).error()};
    return from_file(*fd, path);
}

tolvane::Result<JsonlFile, IoError> JsonlFile::from_file(int fd, const std::filesystem::path& path) {
    JsonlFile file(fd, 0);  // closes the descriptor on every failure below
    struct stat st {};
    if (::fstat(fd, &st) != 0) return tolvane::Err{os_error(errno)};
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (size == 0) return file;
    auto complete = complete_length(fd, size);
    if (!complete) return tolvane::Err{std::move(complete).error()};
    if (*complete < size) {
        logging::warn(LOG_TARGET, "[transcript] " + display_path(path) + ": cut a torn line at byte " +
                                      std::to_string(*complete) + " of " + std::to_string(size));
        if (::ftruncate(fd, static_cast<off_t>(*complete)) != 0) return tolvane::Err{os_error(errno)};
    }
    file.length_ = *complete;
    return file;
}

tolvane::Result<std::uint64_t, IoError> JsonlFile::append(std::string_view line) {
    if (line.size() > MAX_RECORD_BYTES)
        return tolvane::Err{
            invalid_input("a line longer than " + std::to_string(MAX_RECORD_BYTES) + " bytes cannot be written")};
    if (line.find('\n') != std::string_view::npos)
        return tolvane::Err{invalid_input("a line cannot hold a line feed")};
    if (broken_)
        return tolvane::Err{
            IoError{IoKind::other, 0, "a failed append left a partial line the file could not cut"}};
    const std::uint64_t offset = length_;
    // One writev for the line and its line feed: a crash between two writes could otherwise leave
    // a complete record without its end.
    char lf = '\n';
    iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {&lf, 1}};
    std::size_t total = line.size() + 1;
    std::size_t written = 0;
    while (written < total) {
        iovec rest[2];
        int count = 0;
        if (written < line.size()) {
            rest[count++] = {const_cast<char*>(line.data()) + written, line.size() - written};
            rest[count++] = parts[1];
        } else {
            rest[count++] = parts[1];
        }
        ssize_t put = ::writev(fd_, rest, count);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            IoError error = put < 0 ? os_error(errno) : IoError{IoKind::other, 0, "failed to write whole buffer"};
            if (::ftruncate(fd_, static_cast<off_t>(offset)) != 0) broken_ = true;
            return tolvane::Err{std::move(error)};
        }
        written += static_cast<std::size_t>(put);
    }
    length_ += total;
    return offset;
}

tolvane::Result<std::vector<RawLine>, IoError> JsonlFile::read_lines(std::uint64_t from,
                                                                  std::optional<std::uint64_t> to) {
    std::uint64_t end = (to && *to < length_) ? *to : length_;
    std::vector<RawLine> lines;
    if (from >= end) return lines;
    // Through the line reader: a range is read piece by piece, so a damaged file is never held
    // whole and a line over the cap fails as it does there.
    LineReader reader(fd_, from, end);
    while (auto item = reader.next()) {
        if (!*item) return tolvane::Err{std::move(*item).error()};
        lines.push_back(std::move(*item).value());
    }
    return lines;
}

tolvane::Result<std::string, IoError> JsonlFile::read_line_at(std::uint64_t offset) {
    auto length = line_length(fd_, offset, std::numeric_limits<std::uint64_t>::max());
    if (!length) return tolvane::Err{std::move(length).error()};
    std::string line(static_cast<std::size_t>(*length), '\0');
    auto read = pread_exact(fd_, line.data(), line.size(), offset);
    if (!read) return tolvane::Err{std::move(read).error()};
    trim_line_end(line);
    return line;
}

LineReader JsonlFile::lines(std::uint64_t from) const {
    return LineReader(fd_, from, from > length_ ? from : length_);
}

tolvane::Result<void, IoError> JsonlFile::cut_to(std::uint64_t to) {
    if (::ftruncate(fd_, static_cast<off_t>(to)) != 0) return tolvane::Err{os_error(errno)};
    length_ = to;
    return {};
}

// ---- LineReader ----

LineReader::LineReader(int fd, std::uint64_t from, std::uint64_t end)
    : fd_(fd), pos_(from), end_(end) {}

bool LineReader::fill() {
    // Drop consumed bytes, then read the next piece of the range behind what is left.
    buf_.erase(0, head_);
    head_ = 0;
    std::uint64_t at = pos_ + buf_.size();
    if (at >= end_) return false;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(LINE_BUFFER, end_ - at));
    std::size_t old = buf_.size();
    buf_.resize(old + want);
    auto got = pread_some(fd_, buf_.data() + old, want, at);
    if (!got) {
        buf_.resize(old);
        failed_ = true;
        error_ = std::move(got).error();
        return false;
    }
    buf_.resize(old + *got);
    if (*got == 0) {
        end_ = at;  // the file is shorter than the range: stop there
        return false;
    }
    return true;
}

std::optional<tolvane::Result<RawLine, IoError>> LineReader::next() {
    for (;;) {
        std::size_t lf = buf_.find('\n', head_);
        bool checked = false;
        while (lf == std::string::npos && !failed_) {
            if (!checked && buf_.size() - head_ > CHECK_LINE_AFTER) {
                checked = true;
                // pos_ is where the pending line begins.
                auto length = line_length(fd_, pos_, end_);
                if (!length) {
                    failed_ = true;
                    error_ = std::move(length).error();
                    break;
                }
                buf_.reserve(head_ + static_cast<std::size_t>(*length) + 1);
            }
            // Only the bytes a fill adds are searched: fill() drops the consumed ones first.
            const std::size_t searched = buf_.size() - head_;
            if (!fill()) break;
            lf = buf_.find('\n', head_ + searched);
        }
        if (failed_) {
            failed_ = false;
            // The walk ends after the error item.
            end_ = pos_;
            buf_.clear();
            head_ = 0;
            return tolvane::Result<RawLine, IoError>(tolvane::Err{error_});
        }
        if (head_ >= buf_.size()) return std::nullopt;
        std::size_t stop = lf == std::string::npos ? buf_.size() : lf + 1;
        RawLine line{pos_, buf_.substr(head_, stop - head_)};
        pos_ += stop - head_;
        head_ = stop;
        trim_line_end(line.bytes);
        if (!line.bytes.empty()) return tolvane::Result<RawLine, IoError>(std::move(line));
    }
}

}  // namespace transcript
