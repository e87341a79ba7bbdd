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

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "config/settings.h"
#include "ground/utf8.h"
#include "http/http.h"
#include "http/url_encoding.h"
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

// The address a connection for `target` goes to: the first address of its host, when every
// address the host has is public. Else the first address that is not, or "<host> (unresolved)"
// when the host has no address here (the proxy could reach a name this machine cannot check).
tolvane::Result<std::string, std::string> checked_address(std::string_view target, bool admit_loopback) {
    const auto url = parse_https_url(target);
    if (!url) return tolvane::Err{std::string(target)};
    const std::string host = host_of_href(url->href);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return tolvane::Err{host + " (unresolved)"};
    std::string first;
    std::optional<std::string> why;
    for (addrinfo* a = found; a && !why; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {0};
        const void* raw = a->ai_family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
        if (!inet_ntop(a->ai_family, raw, text, sizeof text) || !is_public_address(text, admit_loopback)) why = text;
        if (first.empty()) first = text;
    }
    ::freeaddrinfo(found);
    if (why) return tolvane::Err{*why};
    return first;
}

// A block of addresses: its first bytes and its prefix length in bits.
struct Block {
    std::array<unsigned char, 16> bytes;
    unsigned bits;
};

template <std::size_t N>
bool in_block(const std::array<unsigned char, N>& address, const Block& block) {
    for (unsigned i = 0; i < block.bits; ++i) {
        const unsigned mask = 0x80u >> (i % 8);
        if ((address[i / 8] & mask) != (block.bytes[i / 8] & mask)) return false;
    }
    return true;
}

template <std::size_t N, std::size_t M>
bool in_any(const std::array<unsigned char, N>& address, const Block (&blocks)[M]) {
    return std::any_of(std::begin(blocks), std::end(blocks), [&](const Block& b) { return in_block(address, b); });
}

// The IPv4 blocks of the IANA special-purpose registry that are not globally reachable, besides
// loopback (127/8), with multicast, the reserved 240/4 and the deprecated 6to4 relay anycast.
constexpr Block V4_NOT_GLOBAL[] = {
    {{0}, 8},                 // "this network"
    {{10}, 8},                // private
    {{100, 64}, 10},          // shared address space (carrier NAT)
    {{169, 254}, 16},         // link-local
    {{172, 16}, 12},          // private
    {{192, 0, 0}, 24},        // IETF protocol assignments
    {{192, 0, 2}, 24},        // documentation
    {{192, 88, 99}, 24},      // deprecated 6to4 relay anycast
    {{192, 168}, 16},         // private
    {{198, 18}, 15},          // benchmarking
    {{198, 51, 100}, 24},     // documentation
    {{203, 0, 113}, 24},      // documentation
    {{224}, 4},               // multicast
    {{240}, 4},               // reserved, and the limited broadcast
};
// Globally reachable inside the blocks above.
constexpr Block V4_GLOBAL_EXCEPTIONS[] = {
    {{192, 0, 0, 9}, 32},   // PCP anycast
    {{192, 0, 0, 10}, 32},  // TURN anycast
};

bool public_v4(const std::array<unsigned char, 4>& v4, bool admit_loopback) {
    if (v4[0] == 127) return admit_loopback;
    return !in_any(v4, V4_NOT_GLOBAL) || in_any(v4, V4_GLOBAL_EXCEPTIONS);
}

constexpr std::array<unsigned char, 12> V4_MAPPED = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// The IPv4 address an IPv6 address carries: IPv4-mapped (::ffff:0:0/96), IPv4-compatible
// (::/96, deprecated), IPv4-translated (::ffff:0:0:0/96), NAT64 (64:ff9b::/96) or 6to4
// (2002::/16, the address in bits 16-47).
std::optional<std::array<unsigned char, 4>> carried_v4(const std::array<unsigned char, 16>& v6) {
    constexpr Block LAST_32_BITS[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 96},
        {{0}, 96},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0}, 96},
        {{0, 0x64, 0xFF, 0x9B}, 96},
    };
    if (in_any(v6, LAST_32_BITS)) return std::array<unsigned char, 4>{v6[12], v6[13], v6[14], v6[15]};
    if (in_block(v6, {{0x20, 0x02}, 16})) return std::array<unsigned char, 4>{v6[2], v6[3], v6[4], v6[5]};
    return std::nullopt;
}

// The blocks of the IANA IPv6 special-purpose registry inside the global unicast space (2000::/3)
// that are not globally reachable, with the deprecated ORCHID block.
constexpr Block V6_NOT_GLOBAL[] = {
    {{0x20, 0x01}, 23},                // IETF protocol assignments (Teredo, benchmarking, ORCHID...)
    {{0x20, 0x01, 0x0D, 0xB8}, 32},    // documentation
    {{0x3F, 0xFF}, 20},                // documentation
};
// Globally reachable inside the blocks above.
constexpr Block V6_GLOBAL_EXCEPTIONS[] = {
    {{0x20, 0x01, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, 128},  // PCP anycast
    {{0x20, 0x01, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}, 128},  // TURN anycast
    {{0x20, 0x01, 0, 0x03}, 32},                                         // AMT
    {{0x20, 0x01, 0, 0x04, 0x01, 0x12}, 48},                             // AS112-v6
    {{0x20, 0x01, 0, 0x20}, 28},                                         // ORCHIDv2
    {{0x20, 0x01, 0, 0x30}, 28},                                         // drone remote ID
};

// Only the global unicast space (2000::/3) is routed on the internet; everything else (loopback,
// link-local, site-local, unique-local, multicast, discard-only, NAT64's local-use block, SRv6,
// the unassigned rest) is not.
bool public_v6(const std::array<unsigned char, 16>& v6) {
    if (!in_block(v6, {{0x20}, 3})) return false;
    return !in_any(v6, V6_NOT_GLOBAL) || in_any(v6, V6_GLOBAL_EXCEPTIONS);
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
        // checked here instead, for the first address and every redirect's, and the proxy is
        // asked for the checked address: asked for the name, it would look it up again, and a
        // name can answer a public address to one lookup and a private one to the next.
        request.pin_address = [&](std::string_view target) -> std::optional<std::string> {
            auto address = checked_address(target, admit_loopback);
            if (!address) {
                refused = address.error();
                return std::nullopt;
            }
            return *address;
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
    if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return public_v4(v4, admit_loopback);
    if (inet_pton(AF_INET6, text.c_str(), v6.data()) != 1) return false;
    if (v6 == std::array<unsigned char, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) return admit_loopback;
    if (const auto carried = carried_v4(v6)) {
        // Only the mapped form is the system's own way to reach an IPv4 address; the others leave
        // through a translator, so loopback is never admitted through them.
        const bool mapped = std::memcmp(v6.data(), V4_MAPPED.data(), V4_MAPPED.size()) == 0;
        return public_v4(*carried, admit_loopback && mapped);
    }
    return public_v6(v6);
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
