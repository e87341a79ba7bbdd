// The shared client of the maker's API service: one process-wide HTTP client whose connections
// every caller shares, the address of an endpoint, and the one way of turning an unsuccessful
// answer into error text ("not_found: no such page").
//
// The client carries no default headers: each caller adds "Authorization: Bearer <token>" and its
// own body and content type. Its settings: a total time-out of 30 s per request (connecting
// included), http and https only (redirects too), at most 10 redirects; it never passes
// credentials on to another host and never logs a request.
//
// Thread-safety: every function may be called from any thread. The first use builds the client
// under a lock, so concurrent first uses build it once; a build that failed is tried again by the
// next call. `send` blocks on the network, so it runs on pool threads, never on the main thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ground/result.h"
#include "http/http.h"
#include "lib/hook.h"

namespace tolvane_http {

// The total time a request through the shared client may take.
inline constexpr std::chrono::milliseconds TOTAL_TIMEOUT{30000};

// The shared client: the connection cache its requests reuse.
struct Client {
    std::shared_ptr<http::ConnectionCache> connections;
};

// The process-wide client, built on the first call and kept for the life of the process. When the
// build fails the error is answered ("the shared HTTP client could not be built: <reason>") and
// the next call builds it again: a caller reports it as any other transport failure.
tolvane::Result<std::shared_ptr<const Client>> client();

// Sends `request` (its method, URL, headers and body) through the shared client, whose settings
// replace the request's time-outs, redirect rule and connection cache. Any status is an answer;
// a failure is a transport failure (no connection, time-out, no client) whose text never shows
// the URL's path, query or credentials.
tolvane::Result<http::Response> send(http::Request request);

// The address of an endpoint of the maker's API: `config::api_base()` followed by `path`
// ("/usage/messages").
std::string api_url(std::string_view path);

// The short code of an unsuccessful status: 400 "bad_request", 401 "unauthenticated",
// 403 "forbidden", 404 "not_found", 413 "too_large", 500-599 "server_error", any other
// "unexpected_status: <status>".
std::string status_code(int status);

// A readable detail of an error body, or none. The trimmed body, when it is a JSON object whose
// `error`, `message` or `detail` (the first of them that is a string) gives the text; else the
// trimmed body itself. White space is collapsed; past 200 characters (code points) it is cut and
// "…" is added. Empty after that: none.
std::optional<std::string> extract_detail(std::string_view body);

// The error text of an unsuccessful answer: its status's short code, then ": " and the detail of
// its body when it has one.
std::string api_error(const http::Response& response);
// The same with the caller's label in place of the short code.
std::string api_error_as(const http::Response& response, std::string_view label);

// Test seams. Builds the connection cache of a new client (default: http::make_connection_cache).
extern tolvane::Hook<tolvane::Result<std::shared_ptr<http::ConnectionCache>>()> make_connections;
// Drops the built client, so the next call builds one again.
void forget_client_for_tests();

}  // namespace tolvane_http
