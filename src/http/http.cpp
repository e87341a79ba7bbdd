// The HTTP client over libcurl: one easy handle per request, with our own stall watch and size cap
// so that a silent or oversized answer ends the call instead of pinning a pool thread.
#include "http/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(first, last - first + 1));
}

// "<scheme>://<host>[:port]" of an address, or "(invalid URL)".
std::string display_origin(const std::string& url) {
    std::string shown = "(invalid URL)";
    CURLU* u = curl_url();
    if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            shown = std::string(scheme) + "://" + host;
            if (curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK) shown += ":" + std::string(port);
        }
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return shown;
}

// "<METHOD> <scheme>://<host>[:port]": what an error may show of the address. The path, the
// query and any credentials are left out, since they may carry tokens.
std::string display_target(const Request& r) { return r.method + " " + display_origin(r.url); }

// The address a Location header leads to from `base`, resolved as libcurl resolves it; empty
// when it cannot be resolved.
std::string resolve_location(const char* base, const std::string& location) {
    std::string resolved;
    CURLU* u = curl_url();
    if (u && base && curl_url_set(u, CURLUPART_URL, base, 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
        char* full = nullptr;
        if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full) resolved = full;
        curl_free(full);
    }
    curl_url_cleanup(u);
    return resolved;
}

struct Transfer {
    const Request* request = nullptr;
    CURL* handle = nullptr;
    Response response;
    // Streamed requests only: where the body goes, and how far the exchange got.
    const StreamHandlers* stream = nullptr;
    bool head_done = false;
    int responses = 0;  // responses begun, interim and redirects included
    bool stopped_at_head = false;
    bool cancelled = false;
    std::string refused_redirect;  // the refused target's origin
    std::string refused_pin;       // the first address's origin, when `pin_address` refused it
    // Pinned requests follow redirects here: a redirect's head ends the hop, leaving its target.
    bool follow_here = false;
    std::string next_url;
    long redirect_status = 0;
    std::string refused_address;   // the numeric address `allow_address` refused
    bool too_large = false;
    bool stalled = false;
    curl_off_t last_bytes = -1;
    Clock::time_point last_activity = Clock::now();
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->stream) {
        if (n == 0 || !t->stream->on_chunk) return n;
        if (!t->stream->on_chunk(std::string_view(data, n))) {
            t->cancelled = true;
            return 0;  // ends the transfer with a write error
        }
        return n;
    }
    if (t->response.body.size() + n > t->request->max_body_bytes) {
        t->too_large = true;
        return 0;  // ends the transfer with a write error
    }
    t->response.body.append(data, n);
    return n;
}

// The blank line after a response's headers: an interim response is skipped, a redirect's
// target is checked before libcurl follows it, and the final head is handed over.
bool on_head_end(Transfer* t) {
    long code = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return true;
    const auto location = t->response.headers.find("location");
    if (t->follow_here && code >= 300 && code < 400 && code != 304 && location != t->response.headers.end()) {
        char* effective = nullptr;
        curl_easy_getinfo(t->handle, CURLINFO_EFFECTIVE_URL, &effective);
        t->next_url = resolve_location(effective, location->second);
        if (t->next_url.empty()) t->refused_redirect = location->second;
        t->redirect_status = code;
        return false;
    }
    if (t->request->follow_redirects && code >= 300 && code < 400 && location != t->response.headers.end()) {
        if (!t->request->allow_url) return true;
        char* effective = nullptr;
        curl_easy_getinfo(t->handle, CURLINFO_EFFECTIVE_URL, &effective);
        const std::string next = resolve_location(effective, location->second);
        if (!next.empty() && t->request->allow_url(next)) return true;
        t->refused_redirect = next.empty() ? location->second : display_origin(next);
        return false;
    }
    t->head_done = true;
    t->response.status = static_cast<int>(code);
    if (t->stream && t->stream->on_head) {
        const Head head{t->response.status, t->response.headers};
        if (!t->stream->on_head(head)) {
            t->stopped_at_head = true;
            return false;
        }
    }
    return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new response begins (a redirect or an interim 100): only the last one's headers count.
        t->response.headers.clear();
        ++t->responses;
        return n;
    }
    if (line == "\r\n" || line == "\n") return on_head_end(t) ? n : 0;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    t->response.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    return n;
}

// Called by libcurl about once a second while idle, more often while bytes flow.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    (void)dltotal;
    (void)ultotal;
    auto* t = static_cast<Transfer*>(user);
    const auto stall = t->request->stall_timeout;
    if (stall.count() <= 0) return 0;
    const curl_off_t bytes = dlnow + ulnow;
    const auto now = Clock::now();
    if (bytes != t->last_bytes) {
        t->last_bytes = bytes;
        t->last_activity = now;
        return 0;
    }
    if (now - t->last_activity >= stall) {
        t->stalled = true;
        return 1;
    }
    return 0;
}

// The numeric text of a socket address ("127.0.0.1", "::1"); empty for another family.
std::string numeric_address(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) return text;
    } else if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text)) return text;
    }
    return {};
}

// Every connection libcurl opens passes here first, redirects' included, so the address check
// sees the address actually connected to rather than one resolved earlier.
curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(user);
    if (purpose == CURLSOCKTYPE_IPCXN && t->request->allow_address) {
        const std::string text = numeric_address(&address->addr);
        if (!t->request->allow_address(text)) {
            t->refused_address = text.empty() ? "(unknown address)" : text;
            return CURL_SOCKET_BAD;
        }
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// libcurl's own sentence when it names no address, else its generic text for the code.
std::string curl_text(CURLcode code, const char* detail) {
    std::string d = detail ? detail : "";
    if (d.empty() || d.find("://") != std::string::npos || d.find('?') != std::string::npos ||
        d.find('@') != std::string::npos)
        return curl_easy_strerror(code);
    while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.pop_back();
    return d;
}

struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

long millis(std::chrono::milliseconds ms) { return static_cast<long>(std::max<long long>(0, ms.count())); }

}  // namespace

// Connections are kept alive inside idle request handles: a handle goes back to the cache after
// its request and the next request takes it (reset, its connections kept). libcurl's connection
// sharing through a share handle is documented as unsafe between concurrent threads, so the share
// handle here holds only the DNS and TLS-session caches, which it locks properly.
class ConnectionCache {
public:
    ConnectionCache() = default;
    ~ConnectionCache() {
        for (CURL* c : idle_) curl_easy_cleanup(c);
        if (share) curl_share_cleanup(share);
    }
    ConnectionCache(const ConnectionCache&) = delete;
    ConnectionCache& operator=(const ConnectionCache&) = delete;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<ConnectionCache*>(user)->mutex_for(data).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<ConnectionCache*>(user)->mutex_for(data).unlock();
    }

    // An idle handle with its options reset (its live connections kept), or a new one.
    CURL* take() {
        {
            std::lock_guard<std::mutex> lock(idle_mutex_);
            if (!idle_.empty()) {
                CURL* c = idle_.back();
                idle_.pop_back();
                curl_easy_reset(c);
                return c;
            }
        }
        return curl_easy_init();
    }

    // Keeps the handle for the next request; past the limit it is closed.
    void give_back(CURL* c) {
        {
            std::lock_guard<std::mutex> lock(idle_mutex_);
            if (idle_.size() < MAX_IDLE) {
                idle_.push_back(c);
                return;
            }
        }
        curl_easy_cleanup(c);
    }

    CURLSH* share = nullptr;

private:
    static constexpr std::size_t MAX_IDLE = 8;

    std::mutex& mutex_for(curl_lock_data data) {
        const auto i = static_cast<std::size_t>(data);
        return mutexes_[i < mutexes_.size() ? i : 0];
    }
    std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
    std::mutex idle_mutex_;
    std::vector<CURL*> idle_;
};

namespace {

// A request's handle: from the cache when the request names one (and back to it afterwards),
// else its own.
class Handle {
public:
    explicit Handle(const std::shared_ptr<ConnectionCache>& cache)
        : cache_(cache), c_(cache ? cache->take() : curl_easy_init()) {}
    ~Handle() {
        if (!c_) return;
        if (cache_) {
            cache_->give_back(c_);
        } else {
            curl_easy_cleanup(c_);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    CURL* get() const { return c_; }

private:
    std::shared_ptr<ConnectionCache> cache_;
    CURL* c_;
};

}  // namespace

tolvane::Result<std::shared_ptr<ConnectionCache>> make_connection_cache() {
    global_init();
    auto cache = std::make_shared<ConnectionCache>();
    cache->share = curl_share_init();
    if (!cache->share) return tolvane::fail("cannot create a connection cache");
    CURLSHcode code = curl_share_setopt(cache->share, CURLSHOPT_LOCKFUNC, &ConnectionCache::lock);
    if (code == CURLSHE_OK) code = curl_share_setopt(cache->share, CURLSHOPT_UNLOCKFUNC, &ConnectionCache::unlock);
    if (code == CURLSHE_OK) code = curl_share_setopt(cache->share, CURLSHOPT_USERDATA, cache.get());
    if (code == CURLSHE_OK) code = curl_share_setopt(cache->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    if (code == CURLSHE_OK) code = curl_share_setopt(cache->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (code != CURLSHE_OK) return tolvane::fail(std::string("cannot share connections: ") + curl_share_strerror(code));
    return cache;
}

namespace {

// One exchange on a handle set up from `req`; the outcome is read from `t` and the code.
struct Exchange {
    CURLcode code = CURLE_OK;
    std::string detail;
};

// `connect_to`: libcurl's CURLOPT_CONNECT_TO entry for this exchange, or none.
Exchange perform(const Request& req, CURL* c, Transfer& t, const char* connect_to = nullptr) {
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_slist* raw_list = nullptr;
    bool has_expect = false;
    for (const auto& [name, value] : req.headers) {
        if (lower(name) == "expect") has_expect = true;
        raw_list = curl_slist_append(raw_list, (name + ": " + value).c_str());
    }
    // No "Expect: 100-continue" round trip for larger bodies.
    if (!has_expect) raw_list = curl_slist_append(raw_list, "Expect:");
    std::unique_ptr<curl_slist, ListDeleter> list(raw_list);

    t.request = &req;
    t.handle = c;
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    const char* protocols = req.https_only ? "https" : "http,https";
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    if (!req.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, req.ca_file.c_str());
    if (req.allow_address) {
        curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
        curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
    }
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects && !t.follow_here ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, req.max_redirects);
    if (req.direct) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    std::unique_ptr<curl_slist, ListDeleter> pinned(connect_to ? curl_slist_append(nullptr, connect_to) : nullptr);
    if (pinned) curl_easy_setopt(c, CURLOPT_CONNECT_TO, pinned.get());
    // A streamed body is handed over as sent (its length is the Content-Length a caller reads).
    if (!t.stream) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, millis(req.total_timeout));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, millis(req.connect_timeout));
    if (!t.stream) curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_body_bytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    if (req.connections) curl_easy_setopt(c, CURLOPT_SHARE, req.connections->share);

    if (req.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (req.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    } else if (req.method != "GET") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        if (!req.body.empty()) {
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        }
    }

    Exchange out;
    out.code = curl_easy_perform(c);
    out.detail = errbuf;
    // The list dies with this call: the handle must not keep pointing at it.
    if (pinned) curl_easy_setopt(c, CURLOPT_CONNECT_TO, nullptr);
    return out;
}

// The CONNECT_TO entry that sends every connection of one exchange to `address`, the port kept:
// "::<address>:" (an IPv6 address in brackets).
std::string connect_to_entry(const std::string& address) {
    return "::" + (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":";
}

// The exchange, or for a pinned request the chain of exchanges of its redirects, each connected to
// the address `pin_address` answers for its URL. A refusal is left in `t` (`refused_pin`,
// `refused_redirect`); a chain past its limits answers libcurl's own codes for them.
Exchange perform_chain(const Request& req, CURL* c, Transfer& t) {
    if (!req.pin_address) return perform(req, c, t);
    const auto started = Clock::now();
    Request hop = req;
    t.follow_here = req.follow_redirects;
    for (long redirects = 0;; ++redirects) {
        const auto address = req.pin_address(hop.url);
        if (!address) {
            (redirects == 0 ? t.refused_pin : t.refused_redirect) = display_origin(hop.url);
            return {};
        }
        if (req.total_timeout.count() > 0) {
            const auto left = req.total_timeout - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
            if (left.count() <= 0) return {CURLE_OPERATION_TIMEDOUT, {}};
            hop.total_timeout = left;
        }
        const std::string entry = connect_to_entry(*address);
        Exchange ex = perform(hop, c, t, entry.c_str());
        if (t.next_url.empty() || !t.refused_redirect.empty()) return ex;
        // A redirect: checked as libcurl checks the ones it follows, then requested afresh.
        if (redirects + 1 > req.max_redirects) return {CURLE_TOO_MANY_REDIRECTS, {}};
        const std::string next = std::move(t.next_url);
        t.next_url.clear();
        if (!next.starts_with("https://") && (req.https_only || !next.starts_with("http://")))
            return {CURLE_UNSUPPORTED_PROTOCOL, {}};
        if (req.allow_url && !req.allow_url(next)) {
            t.refused_redirect = display_origin(next);
            return {};
        }
        if ((t.redirect_status == 303 && hop.method != "HEAD") ||
            ((t.redirect_status == 301 || t.redirect_status == 302) && hop.method == "POST")) {
            hop.method = "GET";
            hop.body.clear();
        }
        hop.url = next;
        t.response = Response{};
        t.last_bytes = -1;
        t.last_activity = Clock::now();
        curl_easy_reset(c);  // the next hop's options alone; live connections stay
    }
}

const char* const REFUSED_ADDRESS = "address refused: neither https nor http to this machine";

}  // namespace

tolvane::Result<Response> request(const Request& req) {
    global_init();
    const std::string target = display_target(req);
    if (req.allow_url && !req.allow_url(req.url)) return tolvane::fail(target + ": " + REFUSED_ADDRESS);
    Handle easy(req.connections);
    if (!easy.get()) return tolvane::fail(target + ": cannot create a request handle");

    Transfer t;
    const Exchange ex = perform_chain(req, easy.get(), t);
    if (!t.refused_pin.empty()) return tolvane::fail(target + ": address refused: " + t.refused_pin);
    if (t.too_large || ex.code == CURLE_FILESIZE_EXCEEDED) return tolvane::fail(target + ": too large");
    if (t.stalled || ex.code == CURLE_OPERATION_TIMEDOUT) return tolvane::fail(target + ": timed out");
    if (!t.refused_redirect.empty()) return tolvane::fail(target + ": redirect refused: " + t.refused_redirect);
    if (!t.refused_address.empty()) return tolvane::fail(target + ": address refused: " + t.refused_address);
    if (ex.code != CURLE_OK) return tolvane::fail(target + ": " + curl_text(ex.code, ex.detail.c_str()));

    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<int>(status);
    return std::move(t.response);
}

tolvane::Result<Head, StreamError> request_streamed(const Request& req, const StreamHandlers& handlers) {
    using Stage = StreamError::Stage;
    global_init();
    const std::string target = display_target(req);
    auto failed = [&](Stage stage, std::string cause) {
        return tolvane::Err<StreamError>{StreamError{stage, target + ": " + cause, std::move(cause)}};
    };
    if (req.allow_url && !req.allow_url(req.url)) return failed(Stage::setup, REFUSED_ADDRESS);
    Handle easy(req.connections);
    if (!easy.get()) return failed(Stage::setup, "cannot create a request handle");

    Transfer t;
    t.stream = &handlers;
    const Exchange ex = perform_chain(req, easy.get(), t);
    if (!t.refused_pin.empty()) return failed(Stage::setup, "address refused: " + t.refused_pin);
    const Stage late = t.head_done ? Stage::body : Stage::before_response;
    if (t.stopped_at_head) return Head{t.response.status, std::move(t.response.headers)};
    if (t.cancelled) return failed(Stage::cancelled, "cancelled");
    if (!t.refused_redirect.empty()) return failed(Stage::redirect, "redirect refused: " + t.refused_redirect);
    if (!t.refused_address.empty())
        return failed(t.responses > 0 ? Stage::redirect : Stage::before_response, "address refused: " + t.refused_address);
    if (t.stalled || ex.code == CURLE_OPERATION_TIMEDOUT) return failed(late, "timed out");
    switch (ex.code) {
        case CURLE_OK: break;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return failed(t.responses > 0 ? Stage::redirect : Stage::setup,
                          curl_text(ex.code, ex.detail.c_str()));
        case CURLE_TOO_MANY_REDIRECTS: return failed(Stage::redirect, curl_text(ex.code, ex.detail.c_str()));
        default: return failed(late, curl_text(ex.code, ex.detail.c_str()));
    }
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    return Head{static_cast<int>(status), std::move(t.response.headers)};
}

std::string_view reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

}  // namespace http
