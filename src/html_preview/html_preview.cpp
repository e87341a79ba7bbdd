// File previews: preview URLs, the `tolvanepreview` scheme handler, and the open-workspace test.
#include "html_preview/html_preview.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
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

// A request that passed every check: the opened file and what to read of it. `answer` is set
// instead when the request ends without reading (a bare status, or a 416).
struct PreviewPlan {
    std::optional<platform::SchemeResponse> answer;
    std::unique_ptr<PreviewFile> file;
    std::string_view type;
    RangeAsk ask;
    std::uint64_t size = 0;
    // The bytes the answer's body will hold.
    std::uint64_t body_bytes() const {
        if (ask.kind == RangeAsk::ignored) return size;
        const std::uint64_t limit_last =
            ask.first > UINT64_MAX - (RANGE_LIMIT - 1) ? UINT64_MAX : ask.first + (RANGE_LIMIT - 1);
        return std::min(ask.last, limit_last) - ask.first + 1;
    }
};

PreviewPlan answered(platform::SchemeResponse response) {
    PreviewPlan plan;
    plan.answer = std::move(response);
    return plan;
}

// Every check of a request, with the application's state when one is registered (without one
// nothing is open).
PreviewPlan plan_preview(tolvane::AppState* state, const std::string& file, const std::optional<std::string>& range) {
    if (file.empty() || file.find('\0') != std::string::npos) return answered(bare_status(404));
    std::error_code ec;
    const fs::path canonical = fs::canonical(fs::path(file), ec);
    if (ec || !fs::is_regular_file(canonical, ec)) return answered(bare_status(404));
    // The workspace rule is applied to the file actually opened, found by its descriptor: a link
    // or a pipe put in the path's place after it was resolved is then judged, not served. A pipe
    // must not block the open, so it does not wait for a writer.
    auto opened = std::make_unique<PreviewFile>(::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (opened->fd() < 0) return answered(bare_status(404));
    struct stat info {};
    if (::fstat(opened->fd(), &info) != 0 || !S_ISREG(info.st_mode)) return answered(bare_status(404));
    const std::optional<fs::path> opened_path = path_of_descriptor(opened->fd());
    if (!state || !opened_path || !is_within_open_workspace(*opened_path, *state)) return answered(bare_status(403));
    PreviewPlan plan;
    plan.size = static_cast<std::uint64_t>(info.st_size);
    plan.type = preview_content_type(canonical.native());
    plan.ask = range ? parse_preview_range(*range, plan.size) : RangeAsk{};
    if (plan.ask.kind == RangeAsk::unsatisfiable) return answered(serve_range(-1, plan.type, plan.ask, plan.size));
    if (plan.ask.kind == RangeAsk::ignored && plan.size > WHOLE_FILE_LIMIT) return answered(bare_status(413));
    plan.file = std::move(opened);
    return plan;
}

platform::SchemeResponse read_planned(const PreviewPlan& plan) {
    if (plan.ask.kind != RangeAsk::ignored) return serve_range(plan.file->fd(), plan.type, plan.ask, plan.size);
    return serve_whole(plan.file->fd(), plan.type, plan.size);
}

// `serve` with the application's state when one is registered; without one nothing is open.
platform::SchemeResponse serve_preview(tolvane::AppState* state, const std::string& file,
                                       const std::optional<std::string>& range) {
    PreviewPlan plan = plan_preview(state, file, range);
    if (plan.answer) return std::move(*plan.answer);
    return read_planned(plan);
}

// A request of the scheme handler, waiting or running.
struct PendingPreview {
    std::string file;
    std::optional<std::string> range;
    platform::SchemeResponder responder;
    // What the request needed when it was last planned: admitted from the queue, it holds this.
    std::uint64_t need = 0;
};

void run_preview(PendingPreview request, std::uint64_t held);

// The bytes of preview bodies that the handler's requests hold at once, from before a read until
// the answer has been handed over. A request whose body does not fit waits in a queue, in order,
// holding neither a thread nor its file; each return of bytes admits the queue's head while it
// fits (or when nothing is held: a body above the whole budget is served alone).
class BodyBudget {
public:
    // Takes `bytes` for a request. One that comes from outside the queue takes them only while
    // nobody waits, so a large body at the queue's head is never passed by a stream of small ones.
    bool take(std::uint64_t bytes, bool admitted) {
        std::lock_guard lock(mutex_);
        if (!admitted && !waiting_.empty()) return false;
        if (held_ != 0 && held_ + bytes > limit_) return false;
        held_ += bytes;
        return true;
    }
    // Queues a request that did not fit: at the head when it had been admitted already.
    void wait(PendingPreview request, bool admitted) {
        {
            std::lock_guard lock(mutex_);
            if (admitted)
                waiting_.push_front(std::move(request));
            else
                waiting_.push_back(std::move(request));
        }
        give_back(0);
    }
    void give_back(std::uint64_t bytes) {
        std::vector<PendingPreview> admitted;
        {
            std::lock_guard lock(mutex_);
            held_ -= std::min(bytes, held_);
            while (!waiting_.empty() && (held_ == 0 || held_ + waiting_.front().need <= limit_)) {
                held_ += waiting_.front().need;
                admitted.push_back(std::move(waiting_.front()));
                waiting_.pop_front();
            }
        }
        for (auto& request : admitted) {
            const std::uint64_t held = request.need;
            tasks::spawn_blocking([request = std::move(request), held]() mutable { run_preview(std::move(request), held); },
                                  "preview request");
        }
    }
    void set_limit(std::uint64_t bytes) {
        {
            std::lock_guard lock(mutex_);
            limit_ = bytes;
        }
        give_back(0);
    }

private:
    std::mutex mutex_;
    std::uint64_t limit_ = BODY_BUDGET;
    std::uint64_t held_ = 0;
    std::deque<PendingPreview> waiting_;
};

BodyBudget& body_budget() {
    static BodyBudget budget;
    return budget;
}

// Bytes of the budget a running request holds, given back however it ends.
class HeldBytes {
public:
    explicit HeldBytes(std::uint64_t bytes) : bytes_(bytes) {}
    ~HeldBytes() { body_budget().give_back(bytes_); }
    HeldBytes(const HeldBytes&) = delete;
    HeldBytes& operator=(const HeldBytes&) = delete;
    std::uint64_t bytes() const { return bytes_; }
    // Holds exactly `need` from now on: returns the surplus, or takes the shortfall (false when it
    // does not fit; nothing changes then).
    bool hold_exactly(std::uint64_t need, bool admitted) {
        if (need > bytes_ && !body_budget().take(need - bytes_, admitted)) return false;
        if (bytes_ > need) body_budget().give_back(bytes_ - need);
        bytes_ = need;
        return true;
    }
    std::uint64_t release() { return std::exchange(bytes_, 0); }

private:
    std::uint64_t bytes_;
};

// Plans the request, fits its body into the budget (`held`: what it holds already, when the queue
// admitted it), reads and answers; the bytes go back once the answer has been handed over.
void run_preview(PendingPreview request, std::uint64_t held) {
    HeldBytes holding(held);
    const bool admitted = held != 0;
    // Held, not borrowed: the states may be forgotten (the end of `run`) while this runs.
    const std::shared_ptr<tolvane::AppState> app = tolvane::managed::try_hold<tolvane::AppState>();
    PreviewPlan plan = plan_preview(app.get(), request.file, request.range);
    if (plan.answer) {
        holding.hold_exactly(0, admitted);
        request.responder.respond(std::move(*plan.answer));
        return;
    }
    const std::uint64_t need = plan.body_bytes();
    if (!holding.hold_exactly(need, admitted)) {
        // It waits without its file and without this thread; it is planned afresh when admitted.
        plan.file.reset();
        body_budget().give_back(holding.release());
        request.need = need;
        body_budget().wait(std::move(request), admitted);
        return;
    }
    platform::SchemeResponse response = read_planned(plan);
    plan.file.reset();
    request.responder.respond(std::move(response));
}

}  // namespace

platform::SchemeResponse serve(tolvane::AppState& state, const std::string& file,
                               const std::optional<std::string>& range) {
    return serve_preview(&state, file, range);
}

void handle_request(platform::SchemeRequest request, platform::SchemeResponder responder) {
    PendingPreview pending{request_file_path(request.url), preview_range_header(request.headers), std::move(responder)};
    tasks::spawn_blocking([pending = std::move(pending)]() mutable { run_preview(std::move(pending), 0); },
                          "preview request");
}

namespace detail {
void set_body_budget(std::uint64_t bytes) { body_budget().set_limit(bytes); }
}  // namespace detail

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
