// The core's HTTP client (libcurl): one request at a time per call, TLS, redirects, time-outs and a
// size cap. Every outside service (crash reports, analytics, the maker's API and download service)
// goes through it; tests point the addresses at loopback fakes.
//
// Thread-safety: `request` may be called from any thread; each call uses its own handle. Calls
// block, so they run on pool threads, never on the main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/result.h"

namespace http {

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

}  // namespace http
