// The image cache: entries on disk only, named by the SHA-256 of their key; one download per
// entry at a time; an hour of freshness read from the file's modification time.
#include "resource_cache/resource_cache.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <array>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "config/settings.h"
#include "http/http.h"
#include "http/url_encoding.h"
#include "lib/utf8.h"
#include "lib/write_atomic.h"
#include "logging/logging.h"
#include "machine/machine.h"
#include "platform/loop.h"
#include "resource_cache/url.h"
#include "tasks/tasks.h"

namespace fs = std::filesystem;

namespace resource_cache {
namespace {

constexpr const char* LOG = "tolvane_desktop_lib::resource_cache";

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 0xF];
    }
    return out;
}

void remove_logged(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) logging::warn(LOG, "[resource-cache] remove " + path.string() + ": " + ec.message());
}

platform::SchemeResponse response(int status, std::string content_type, std::string body = {}) {
    platform::SchemeResponse r;
    r.status = status;
    r.headers["content-type"] = std::move(content_type);
    r.headers["x-content-type-options"] = "nosniff";
    r.body.assign(body.begin(), body.end());
    return r;
}

platform::SchemeResponse failure(int status) { return response(status, "text/plain"); }

// One lock per entry path while some request holds or awaits it.
std::mutex downloads_mutex;
std::map<fs::path, std::shared_ptr<std::mutex>>& downloads() {
    static std::map<fs::path, std::shared_ptr<std::mutex>> map;
    return map;
}

std::shared_ptr<std::mutex> download_lock(const fs::path& entry) {
    std::lock_guard<std::mutex> guard(downloads_mutex);
    auto& map = downloads();
    for (auto it = map.begin(); it != map.end();) it = it->second.use_count() == 1 ? map.erase(it) : std::next(it);
    auto& lock = map[entry];
    if (!lock) lock = std::make_shared<std::mutex>();
    return lock;
}

// The path of a scheme URL ("tolvanecache://localhost/<path>"), without query or fragment.
std::string_view url_path(std::string_view url) {
    const auto scheme_end = url.find("://");
    std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return {};
    rest = rest.substr(slash);
    return rest.substr(0, rest.find_first_of("?#"));
}

struct Target {
    std::string scope;
    HttpsUrl url;
};

std::optional<Target> parse_request(std::string_view url) {
    const std::string path = http::percent_decode(url_path(url));
    if (!utf8::valid(path)) return std::nullopt;
    std::string_view rest = path;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view scope = rest.substr(0, slash);
    auto target = parse_https_url(rest.substr(slash + 1));
    if (!target || !is_scope(scope)) return std::nullopt;
    return Target{std::string(scope), std::move(*target)};
}

// Whether the environment names a proxy that libcurl would use for https.
bool proxy_named() {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

// The host of an https URL as written back by `parse_https_url` (brackets of an IPv6 address
// removed).
std::string host_of_href(std::string_view href) {
    std::string_view rest = href.substr(href.find("://") + 3);
    rest = rest.substr(0, rest.find('/'));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (!rest.empty() && rest.front() == '[') return std::string(rest.substr(1, rest.find(']') - 1));
    return std::string(rest.substr(0, rest.find(':')));
}

// The first address of `target`'s host that is not public, or "<host> (unresolved)" when the host
// has no address here (the proxy could reach a name this machine cannot check); nothing when
// every address is public.
std::optional<std::string> refused_target(std::string_view target, bool admit_loopback) {
    const auto url = parse_https_url(target);
    if (!url) return std::string(target);
    const std::string host = host_of_href(url->href);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return host + " (unresolved)";
    std::optional<std::string> why;
    for (addrinfo* a = found; a && !why; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {0};
        const void* raw = a->ai_family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
        if (!inet_ntop(a->ai_family, raw, text, sizeof text) || !is_public_address(text, admit_loopback)) why = text;
    }
    ::freeaddrinfo(found);
    return why;
}

struct Downloaded {
    int status = 502;
    std::string type;
    std::string body;
};

bool is_header_text(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

Downloaded download(const HttpsUrl& url) {
    http::Request request;
    request.url = url.request;
    request.total_timeout = std::chrono::seconds(30);
    request.https_only = true;
    request.max_redirects = 9;
    request.ca_file = config::image_cache_ca_file();
    const bool admit_loopback = config::image_cache_allow_loopback();
    std::string refused;
    if (proxy_named()) {
        // Through a proxy the connection goes to the proxy, so the target's own addresses are
        // checked instead, for the first address and every redirect's.
        request.allow_url = [&](std::string_view target) {
            const auto why = refused_target(target, admit_loopback);
            if (why) refused = *why;
            return !why;
        };
    } else {
        request.direct = true;
        request.allow_address = [&](const std::string& address) {
            if (is_public_address(address, admit_loopback)) return true;
            refused = address;
            return false;
        };
    }

    Downloaded out;
    std::optional<int> verdict;
    bool too_large = false;
    http::StreamHandlers handlers;
    handlers.on_head = [&](const http::Head& head) {
        if (head.status < 200 || head.status > 299) {
            logging::warn(LOG, "[resource-cache] " + url.href + " answered " + std::to_string(head.status) + " " +
                                   std::string(http::reason_phrase(head.status)));
            verdict = 502;
            return false;
        }
        const auto type = head.headers.find("content-type");
        std::optional<std::string> normal;
        if (type != head.headers.end() && is_header_text(type->second)) normal = image_type(type->second);
        if (!normal) {
            verdict = 415;
            return false;
        }
        out.type = *normal;
        const auto length = head.headers.find("content-length");
        if (length != head.headers.end()) {
            const std::string& text = length->second;
            const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
            if (digits && (text.size() > 18 || std::stoull(text) > MAX_IMAGE_BYTES)) {
                verdict = 413;
                return false;
            }
        }
        return true;
    };
    handlers.on_chunk = [&](std::string_view chunk) {
        if (out.body.size() + chunk.size() > MAX_IMAGE_BYTES) {
            too_large = true;
            return false;
        }
        out.body.append(chunk);
        return true;
    };
    const auto result = http::request_streamed(request, handlers);
    if (!refused.empty()) {
        logging::warn(LOG, "[resource-cache] refused " + url.href + ": " + refused + " is not a public address");
        out.status = 502;
    } else if (verdict) {
        out.status = *verdict;
    } else if (too_large) {
        out.status = 413;
    } else if (!result) {
        logging::debug(LOG, "[resource-cache] download failed: " + result.error().message);
        out.status = 502;
    } else {
        out.status = 200;
    }
    return out;
}

platform::SchemeResponse serve(const fs::path& root, const Target& target) {
    const auto entry = entry_path(root, target.scope, Side::files, target.url.href);
    if (!entry) return failure(400);
    const auto lock = download_lock(*entry);
    std::unique_lock<std::mutex> hold(*lock);

    std::optional<std::string> kept;
    try {
        kept = read_fresh(*entry, std::chrono::system_clock::now());
    } catch (const std::exception&) {
        return failure(500);
    }
    if (kept) {
        const auto newline = kept->find('\n');
        if (newline != std::string::npos) {
            const std::string type = kept->substr(0, newline);
            if (utf8::valid(type) && is_header_text(type)) {
                auto r = response(200, type);
                r.body.assign(kept->begin() + static_cast<std::ptrdiff_t>(newline + 1), kept->end());
                return r;
            }
        }
    }

    Downloaded got = download(target.url);
    if (got.status != 200) return failure(got.status);
    try {
        std::string bytes = got.type + "\n";
        bytes += got.body;
        if (auto written = keep(*entry, bytes); !written)
            logging::warn(LOG, "[resource-cache] keep: " + written.error());
    } catch (const std::exception& e) {
        logging::warn(LOG, std::string("[resource-cache] keep: ") + e.what());
    }
    return response(200, got.type, std::move(got.body));
}

// The sweeper: one thread, woken early only to stop.
struct Sweeper {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;

    // Stops and joins the thread: a process that ends without its exit handlers (a test's) must
    // not destroy a joinable thread.
    ~Sweeper() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        if (thread.joinable()) thread.join();
    }
};
std::mutex sweeper_mutex;
std::unique_ptr<Sweeper>& sweeper() {
    static std::unique_ptr<Sweeper> current;
    return current;
}

void start_sweeper(const fs::path& root) {
    std::lock_guard<std::mutex> guard(sweeper_mutex);
    if (sweeper()) return;
    auto s = std::make_unique<Sweeper>();
    Sweeper* raw = s.get();
    // The first sweep runs at once, even when a stop comes before it: stopping waits for it.
    s->thread = std::thread([raw, root] {
        while (true) {
            sweep(root, std::chrono::system_clock::now());
            std::unique_lock<std::mutex> lock(raw->mutex);
            if (raw->wake.wait_for(lock, SWEEP_EVERY, [raw] { return raw->stopping; })) return;
        }
    });
    sweeper() = std::move(s);
    platform::on_exit(stop_sweeper);
}

}  // namespace

bool is_scope(std::string_view scope) {
    if (scope.empty() || scope.size() > 64) return false;
    for (char c : scope)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

std::optional<fs::path> entry_path(const fs::path& root, std::string_view scope, Side side, std::string_view key) {
    if (!is_scope(scope)) return std::nullopt;
    return root / std::string(scope) / (side == Side::files ? "files" : "data") / sha256_hex(key);
}

std::optional<std::string> image_type(std::string_view content_type) {
    std::string_view t = content_type.substr(0, content_type.find(';'));
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    const std::string lower = utf8::lower_case(t);
    for (const char* accepted : {"image/png", "image/jpeg", "image/gif", "image/webp", "image/avif"})
        if (lower == accepted) return lower;
    return std::nullopt;
}

bool is_expired(const fs::path& path, std::chrono::system_clock::time_point now) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return true;
    const auto modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (modified > now) return true;
    return now - modified >= FRESH_FOR;
}

std::optional<std::string> read_fresh(const fs::path& path, std::chrono::system_clock::time_point now) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (is_expired(path, now)) {
        remove_logged(path);
        return std::nullopt;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    struct stat opened {};
    if (::fstat(fd, &opened) == 0) bytes.reserve(static_cast<std::size_t>(opened.st_size));
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

tolvane::Status keep(const fs::path& path, std::string_view bytes) {
    const fs::path folder = path.parent_path();
    if (folder.empty()) return tolvane::fail("the copy has no folder");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return tolvane::fail(ec.message());
    return tolvane::write_atomic(path, bytes);
}

void sweep(const fs::path& folder, std::chrono::system_clock::time_point now) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        std::error_code type_error;
        const auto status = it->symlink_status(type_error);
        if (type_error) continue;
        if (fs::is_symlink(status)) continue;
        if (fs::is_directory(status)) {
            sweep(it->path(), now);
        } else if (is_expired(it->path(), now)) {
            remove_logged(it->path());
        }
    }
}

bool is_public_address(std::string_view numeric, bool admit_loopback) {
    const std::string text(numeric);
    std::array<unsigned char, 16> v6{};
    std::array<unsigned char, 4> v4{};
    if (inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) {
        static constexpr unsigned char MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (std::memcmp(v6.data(), MAPPED, 12) == 0) {
            std::copy(v6.begin() + 12, v6.end(), v4.begin());
        } else {
            bool zero = true;
            for (int i = 0; i < 15; ++i) zero = zero && v6[static_cast<std::size_t>(i)] == 0;
            if (zero && v6[15] == 1) return admit_loopback;  // ::1
            if (zero && v6[15] == 0) return false;           // ::
            if ((v6[0] & 0xFE) == 0xFC) return false;        // fc00::/7
            if (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80) return false;  // fe80::/10
            return true;
        }
    } else if (inet_pton(AF_INET, text.c_str(), v4.data()) != 1) {
        return false;
    }
    if (v4[0] == 127) return admit_loopback;
    if (v4[0] == 0 || v4[0] == 10) return false;
    if (v4[0] == 172 && (v4[1] & 0xF0) == 16) return false;
    if (v4[0] == 192 && v4[1] == 168) return false;
    if (v4[0] == 169 && v4[1] == 254) return false;
    return true;
}

tolvane::Hook<void()> prepare{[] {
    auto machine = machine::machine_dir();
    if (!machine) {
        logging::warn(LOG, "[resource-cache] no cache folder: " + machine.error());
        return;
    }
    start_sweeper(*machine / "cache");
}};

void stop_sweeper() {
    std::unique_ptr<Sweeper> s;
    {
        std::lock_guard<std::mutex> guard(sweeper_mutex);
        s = std::move(sweeper());
    }
    s.reset();  // its destructor stops and joins the thread
}

void handle_request(platform::SchemeRequest request, platform::SchemeResponder responder) {
    tasks::spawn(
        [url = std::move(request.url), responder] {
            try {
                auto machine = machine::machine_dir();
                if (!machine) return responder.respond(failure(400));
                const auto target = parse_request(url);
                if (!target) return responder.respond(failure(400));
                responder.respond(serve(*machine / "cache", *target));
            } catch (const std::exception& e) {
                logging::warn(LOG, std::string("[resource-cache] request failed: ") + e.what());
                responder.respond(failure(500));
            }
        },
        "tolvanecache");
}

}  // namespace resource_cache
