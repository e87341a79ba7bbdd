// The core's HTTP client (libcurl): one request at a time per call, TLS, redirects, time-outs and a
// size cap, or a streamed request that hands the body over chunk by chunk with no size cap. Every outside service (crash reports, analytics, the maker's API and download service)
// goes through it; tests point the addresses at loopback fakes.
//
// Thread-safety: `request` may be called from any thread; each call uses its own handle. Calls
// block, so they run on pool threads, never on the main thread. A ConnectionCache may be named by
// requests on several threads at once: each request holds a handle of its own while it runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"

namespace http {

// Open connections kept for reuse by every request that names the same cache, so a client that
// talks to one service keeps its connections alive across calls. The connections live in idle
// request handles that the next request takes; a share handle adds the DNS and TLS-session caches.
// (libcurl's own connection sharing is not safe between concurrent threads, so it is not used.)
class ConnectionCache;
// Errors: "cannot create a connection cache", "cannot share connections: <libcurl text>".
tolvane::Result<std::shared_ptr<ConnectionCache>> make_connection_cache();

struct Request {
    std::string method = "GET";
    std::string url;
    // Sent in this order; names as given.
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    // The whole exchange may last this long (0: no limit).
    std::chrono::milliseconds total_timeout{30000};
    // Fails when no byte arrives for this long (0: no limit).
    std::chrono::milliseconds stall_timeout{0};
    std::chrono::milliseconds connect_timeout{10000};
    // A body larger than this fails the request.
    std::size_t max_body_bytes = std::size_t(64) << 20;
    bool follow_redirects = true;
    // Reuse and keep connections here; none: the connection closes with the request.
    std::shared_ptr<ConnectionCache> connections{};
    // Asked for the first address and for every redirect's target before it is requested; a
    // false answer fails the request (see `StreamError::Stage`). None: every address is taken.
    std::function<bool(std::string_view url)> allow_url{};
    // Straight to the peer, never through a proxy the environment names (`http_proxy` and the
    // like): for a loopback server of our own, which a proxy elsewhere cannot reach.
    bool direct = false;
    // A PEM file of certificate authorities trusted besides the system's; empty: the system's.
    std::string ca_file{};
    // https only, for the first address and every redirect: a redirect elsewhere fails the request.
    bool https_only = false;
    // How many redirects are followed; one more fails the request.
    long max_redirects = 10;
    // Asked for the first address and for every redirect's target before it is requested: the
    // numeric address (as "127.0.0.1" or "::1") the connection must go to, or nothing to refuse
    // the target (the request then fails with "address refused: <scheme>://<host>[:port]", or
    // "redirect refused: ..." for a redirect). The URL's host name still goes to TLS (name and
    // certificate) and to the Host header; through a proxy the proxy is asked for that address
    // (CONNECT <address>:<port>), so it never looks the name up again. Redirects are then
    // followed here, one exchange per hop, under the same rules (`max_redirects`, `https_only`,
    // `allow_url`, one `total_timeout` for the whole chain; a 303, or a 301 or 302 after a POST,
    // goes on as a GET). None: libcurl connects where the name leads.
    std::function<std::optional<std::string>(std::string_view url)> pin_address{};
    // Asked with the numeric address (as "127.0.0.1" or "::1") of every connection before it is
    // opened, the first request's and every redirect's; a false answer fails the request with
    // "address refused: <address>". Through a proxy this sees the proxy's address, so a caller
    // that must check the target's sets `direct` too. None: every address is taken.
    std::function<bool(const std::string& address)> allow_address{};
};

struct Response {
    int status = 0;
    // Header names in lower case; a repeated header keeps its last value.
    std::map<std::string, std::string> headers;
    std::string body{};
};

// Errors are texts: "timed out", "too large", or libcurl's description of a network failure,
// each prefixed with the method and the URL's scheme and host (never its query or credentials).
tolvane::Result<Response> request(const Request& request);

// The final response's status and headers (names in lower case, a repeated header keeps its last
// value), known before any byte of its body.
struct Head {
    int status = 0;
    std::map<std::string, std::string> headers;
};

// Where a streamed request failed, so callers can tell a retryable failure from one that is not.
struct StreamError {
    enum class Stage {
        setup,            // the request could not be built: an unusable or refused first address
        before_response,  // connection, name lookup, TLS, time-out, stall before the final head
        redirect,         // a redirect failed: refused target, too many, unusable Location
        body,             // the transfer broke off or stalled while the body was being read
        cancelled,        // `on_chunk` answered false
    };
    Stage stage = Stage::setup;
    // "<METHOD> <scheme>://<host>[:port]: <cause>", as `request` words its errors.
    std::string message;
    // The cause alone: "timed out", "address refused: <scheme>://<host>", or libcurl's text.
    std::string cause;
    const std::string& text() const { return message; }
};

struct StreamHandlers {
    // Called once with the final response's head, before any body byte. False ends the exchange
    // there: the call answers the head and reads no body. None: the body is always read.
    std::function<bool(const Head& head)> on_head{};
    // Called with each chunk of the body as the network delivers it (never an empty one). False
    // ends the transfer: the call fails with Stage::cancelled.
    std::function<bool(std::string_view chunk)> on_chunk{};
};

// A request whose body goes to `handlers` as it arrives: `max_body_bytes` is not applied (no size
// cap), `stall_timeout` and `total_timeout` are (0: no limit). Answers the final head; the body is
// only what `on_chunk` was given. Same thread rules as `request`.
tolvane::Result<Head, StreamError> request_streamed(const Request& request, const StreamHandlers& handlers);

// The standard reason phrase of an HTTP status ("No Content" for 204); empty for a status without
// one.
std::string_view reason_phrase(int status);

}  // namespace http
