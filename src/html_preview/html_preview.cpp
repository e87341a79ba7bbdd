// File previews: preview URLs, the `tolvanepreview` scheme handler, and the open-workspace test.
#include "html_preview/html_preview.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "http/url_encoding.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "tasks/tasks.h"

namespace html_preview {

namespace fs = std::filesystem;

namespace {

// `path` equals `root` or lies below it, whole components compared; empty components (a trailing
// "/") do not count.
bool workspace_root_holds_path(const fs::path& root, const fs::path& path) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r) {
        if (r->empty()) continue;
        while (p != path.end() && p->empty()) ++p;
        if (p == path.end() || *p != *r) return false;
        ++p;
    }
    return true;
}

bool canonical_workspace_root_holds(const fs::path& root, const fs::path& path) {
    if (root.empty()) return false;
    std::error_code ec;
    const fs::path canonical = fs::canonical(root, ec);
    if (ec) return false;
    return workspace_root_holds_path(canonical, path);
}

// ---- URLs ----

bool preview_keeps_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Nanoseconds since the epoch in decimal without a 128-bit type: whole seconds, then the nine
// digits of the fraction (0 before the epoch).
std::string mtime_nanos_text(const struct timespec& mtime) {
    if (mtime.tv_sec < 0) return "0";
    if (mtime.tv_sec == 0) return std::to_string(mtime.tv_nsec);
    std::string fraction = std::to_string(mtime.tv_nsec);
    return std::to_string(mtime.tv_sec) + std::string(9 - std::min<std::size_t>(9, fraction.size()), '0') + fraction;
}

std::string system_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// ---- Serving ----

struct PreviewContentType {
    std::string_view extension;
    std::string_view type;
};

constexpr PreviewContentType PREVIEW_TYPES[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"map", "application/json; charset=utf-8"},
    {"xml", "text/xml; charset=utf-8"},
    {"txt", "text/plain; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"eot", "application/vnd.ms-fontobject"},
    {"mp4", "video/mp4"},
    {"m4v", "video/x-m4v"},
    {"mov", "video/quicktime"},
    {"webm", "video/webm"},
    {"ogg", "video/ogg"},
    {"ogv", "video/ogg"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},
    {"pdf", "application/pdf"},
    {"wasm", "application/wasm"},
};

// By the text after the last dot of the file name, lower-cased (ASCII: every listed extension is).
std::string_view preview_content_type(const std::string& file) {
    const std::size_t slash = file.rfind('/');
    const std::string_view name = std::string_view(file).substr(slash == std::string::npos ? 0 : slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        std::string extension(name.substr(dot + 1));
        for (char& c : extension) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        for (const auto& entry : PREVIEW_TYPES) {
            if (entry.extension == extension) return entry.type;
        }
    }
    return "application/octet-stream";
}

platform::SchemeResponse bare_status(int status) {
    platform::SchemeResponse response;
    response.status = status;
    return response;
}

// An open file descriptor, closed with the object.
class PreviewFile {
public:
    explicit PreviewFile(int fd) : fd_(fd) {}
    ~PreviewFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    PreviewFile(const PreviewFile&) = delete;
    PreviewFile& operator=(const PreviewFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Reads up to `count` bytes from `offset`, stopping early only at the end of the file; nullopt when
// a read fails.
std::optional<platform::Bytes> read_span(int fd, std::uint64_t offset, std::uint64_t count) {
    platform::Bytes bytes(count);
    std::uint64_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(fd, bytes.data() + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        done += static_cast<std::uint64_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

// A range position: decimal digits with one optional leading "+", no overflow.
std::optional<std::uint64_t> range_position(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::string_view trim_blank(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// What a Range header asks of a file of `size` bytes.
struct RangeAsk {
    enum Kind { ignored, unsatisfiable, span } kind = ignored;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

RangeAsk parse_preview_range(std::string_view header, std::uint64_t size) {
    RangeAsk ask;
    header = trim_blank(header);
    if (!header.starts_with("bytes=")) return ask;
    header.remove_prefix(6);
    header = trim_blank(header.substr(0, std::min(header.find(','), header.size())));
    const std::size_t dash = header.find('-');
    if (dash == std::string_view::npos) return ask;
    const std::string_view first_text = header.substr(0, dash), last_text = header.substr(dash + 1);
    if (first_text.empty()) {
        const auto suffix = range_position(last_text);
        if (!suffix) return ask;
        if (*suffix == 0 || size == 0) return {RangeAsk::unsatisfiable};
        return {RangeAsk::span, *suffix >= size ? 0 : size - *suffix, size - 1};
    }
    const auto first = range_position(first_text);
    if (!first) return ask;
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!last_text.empty()) {
        const auto given = range_position(last_text);
        if (!given) return ask;
        last = *given;
    }
    if (*first >= size || *first > last) return {RangeAsk::unsatisfiable};
    return {RangeAsk::span, *first, std::min(last, size - 1)};
}

platform::SchemeResponse serve_range(int fd, std::string_view type, RangeAsk ask, std::uint64_t size) {
    platform::SchemeResponse response;
    response.headers["Content-Type"] = std::string(type);
    response.headers["Accept-Ranges"] = "bytes";
    if (ask.kind == RangeAsk::unsatisfiable) {
        response.status = 416;
        response.headers["Content-Range"] = "bytes */" + std::to_string(size);
        return response;
    }
    const std::uint64_t limit_last =
        ask.first > UINT64_MAX - (RANGE_LIMIT - 1) ? UINT64_MAX : ask.first + (RANGE_LIMIT - 1);
    const std::uint64_t last = std::min(ask.last, limit_last);
    const std::uint64_t count = last - ask.first + 1;
    auto bytes = read_span(fd, ask.first, count);
    // The span was promised by the size seen at open: a file cut short meanwhile cannot keep it.
    if (!bytes || bytes->size() != count) return bare_status(500);
    response.status = 206;
    response.headers["Content-Range"] =
        "bytes " + std::to_string(ask.first) + "-" + std::to_string(last) + "/" + std::to_string(size);
    response.headers["Content-Length"] = std::to_string(count);
    response.body = std::move(*bytes);
    return response;
}

platform::SchemeResponse serve_whole(int fd, std::string_view type, std::uint64_t size) {
    if (size > WHOLE_FILE_LIMIT) return bare_status(413);
    auto bytes = read_span(fd, 0, size);
    if (!bytes) return bare_status(500);
    platform::SchemeResponse response;
    response.status = 200;
    response.headers["Content-Type"] = std::string(type);
    response.headers["Accept-Ranges"] = "bytes";
    response.headers["Content-Length"] = std::to_string(bytes->size());
    response.body = std::move(*bytes);
    return response;
}

// The request's Range value, header names compared in any case; only visible ASCII, space and tab.
std::optional<std::string> preview_range_header(const platform::Headers& headers) {
    for (const auto& [name, value] : headers) {
        if (name.size() != 5) continue;
        std::string lower = name;
        for (char& c : lower) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (lower != "range") continue;
        for (unsigned char c : value) {
            if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
        }
        return value;
    }
    return std::nullopt;
}

}  // namespace

std::string build_url(const fs::path& canonical) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    const std::string& raw = canonical.native();
    std::size_t start = 0;
    while (start < raw.size() && raw[start] == '/') ++start;
    std::string url = "tolvanepreview://localhost/";
    url.reserve(url.size() + (raw.size() - start) * 3);
    for (std::size_t i = start; i < raw.size(); ++i) {
        const auto c = static_cast<unsigned char>(raw[i]);
        if (c == '/' || preview_keeps_byte(c)) {
            url.push_back(static_cast<char>(c));
        } else {
            url.push_back('%');
            url.push_back(HEX[c >> 4]);
            url.push_back(HEX[c & 0x0f]);
        }
    }
    return url;
}

tolvane::Result<PreviewUrl> preview_url(const fs::path& canonical) {
    struct stat info {};
    if (::stat(canonical.c_str(), &info) != 0) return tolvane::fail("Cannot inspect file: " + system_error_text(errno));
    return PreviewUrl{build_url(canonical),
                      mtime_nanos_text(info.st_mtim) + "-" + std::to_string(static_cast<std::uint64_t>(info.st_size))};
}

tolvane::Result<PreviewUrl> get_preview_url(const std::string& path, tolvane::AppState& state) {
    // The C library would read a path with a NUL as the shorter path before it.
    if (path.find('\0') != std::string::npos) return tolvane::fail("Cannot open file: " + system_error_text(EINVAL));
    std::error_code ec;
    const fs::path canonical = fs::canonical(fs::path(path), ec);
    if (ec) return tolvane::fail("Cannot open file: " + ec.message());
    if (!fs::is_regular_file(canonical, ec)) return tolvane::fail("Path is not a file");
    if (!is_within_open_workspace(canonical, state)) return tolvane::fail("File is outside any open workspace");
    return preview_url(canonical);
}

std::string request_file_path(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
    const std::size_t path_start = rest.find_first_of("/?#");
    if (path_start == std::string_view::npos || rest[path_start] != '/') return {};
    rest = rest.substr(path_start);
    rest = rest.substr(0, std::min(rest.find_first_of("?#"), rest.size()));
    return http::percent_decode(rest);
}

namespace {

// Where an open descriptor leads now, as the kernel names it (a removed file's name ends
// " (deleted)", which keeps its folders).
std::optional<fs::path> path_of_descriptor(int fd) {
    std::error_code ec;
    fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (ec || !path.is_absolute()) return std::nullopt;
    return path;
}

// `serve` with the application's state when one is registered; without one nothing is open.
platform::SchemeResponse serve_preview(tolvane::AppState* state, const std::string& file,
                                       const std::optional<std::string>& range) {
    if (file.empty() || file.find('\0') != std::string::npos) return bare_status(404);
    std::error_code ec;
    const fs::path canonical = fs::canonical(fs::path(file), ec);
    if (ec || !fs::is_regular_file(canonical, ec)) return bare_status(404);
    // The workspace rule is applied to the file actually opened, found by its descriptor: a link
    // or a pipe put in the path's place after it was resolved is then judged, not served. A pipe
    // must not block the open, so it does not wait for a writer.
    const PreviewFile opened(::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (opened.fd() < 0) return bare_status(404);
    struct stat info {};
    if (::fstat(opened.fd(), &info) != 0 || !S_ISREG(info.st_mode)) return bare_status(404);
    const std::optional<fs::path> opened_path = path_of_descriptor(opened.fd());
    if (!state || !opened_path || !is_within_open_workspace(*opened_path, *state)) return bare_status(403);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const std::string_view type = preview_content_type(canonical.native());
    const RangeAsk ask = range ? parse_preview_range(*range, size) : RangeAsk{};
    if (ask.kind != RangeAsk::ignored) return serve_range(opened.fd(), type, ask, size);
    return serve_whole(opened.fd(), type, size);
}

}  // namespace

platform::SchemeResponse serve(tolvane::AppState& state, const std::string& file,
                               const std::optional<std::string>& range) {
    return serve_preview(&state, file, range);
}

void handle_request(platform::SchemeRequest request, platform::SchemeResponder responder) {
    std::string file = request_file_path(request.url);
    std::optional<std::string> range = preview_range_header(request.headers);
    tasks::spawn_blocking(
        [file = std::move(file), range = std::move(range), responder]() {
            // Held, not borrowed: the states may be forgotten (the end of `run`) while this runs.
            const std::shared_ptr<tolvane::AppState> app = tolvane::managed::try_hold<tolvane::AppState>();
            responder.respond(serve_preview(app.get(), file, range));
        },
        "preview request");
}

bool is_within_open_workspace(const fs::path& path, tolvane::AppState& state) {
    auto windows = state.windows.lock();
    for (const auto& [label, window] : *windows) {
        if (window.workspace_folder && canonical_workspace_root_holds(*window.workspace_folder, path)) return true;
        for (const auto& folder : window.referenced_folders) {
            if (canonical_workspace_root_holds(folder.path, path)) return true;
        }
        for (const auto& session : window.sessions) {
            if (canonical_workspace_root_holds(session.worktree_path, path)) return true;
        }
    }
    return false;
}

}  // namespace html_preview
