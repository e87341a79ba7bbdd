// The core's HTTP client (libcurl): one request at a time per call, TLS, redirects, time-outs and a
// size cap. Every outside service (crash reports, analytics, the maker's API and download service)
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

#include "lib/result.h"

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

// The standard reason phrase of an HTTP status ("No Content" for 204); empty for a status without
// one.
std::string_view reason_phrase(int status);

}  // namespace http
