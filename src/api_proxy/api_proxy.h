// The UI's fetch into the maker's API: one HTTP request described by the UI, sent to the API base
// with the signed-in user's bearer token in place of any `Authorization` the UI passed, answered
// as plain data (status, reason, headers, body) whatever the status.
//
// The token only ever goes to the API's own origin: the address is the base followed by the path,
// never resolved against it; header names and values that could split a request are refused before
// anything is sent; and a redirect to another host, port or scheme is followed without the token.
//
// Thread-safety: any thread; `tolvane_api_fetch` blocks on the network (at most 30 s), so it runs
// on pool threads. Calls share nothing but the token lookup.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ground/result.h"

namespace tolvane {
class Commands;
}

namespace api_proxy {

struct TolvaneApiRequest {
    std::string path;    // starts with '/', query included
    std::string method;  // sent as given ("get" stays lower case)
    std::vector<std::pair<std::string, std::string>> headers{};
    std::optional<std::string> body{};
};

struct TolvaneApiResponse {
    int status = 0;
    std::string status_text;  // the standard reason phrase, empty for a status without one
    // Lower-case names; a value with anything but visible ASCII, spaces and tabs is left out; a
    // repeated name keeps its last kept value.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // decoded by the declared charset (UTF-8 by default), bad bytes as U+FFFD
};

// The `req` argument: an object with `path`, `method`, optional `headers` (object of texts) and
// `body` (text or null), or an array of the same in this order (the last two may be left out).
tolvane::Result<TolvaneApiRequest> decode_request(const nlohmann::json& value);

// {"status", "statusText", "headers", "body"} in this order.
nlohmann::ordered_json to_json(const TolvaneApiResponse& response);


// Sends the request. Errors: the token lookup's text unchanged, "path must start with '/'",
// "invalid method: invalid HTTP method", "tolvane api request failed: <header name>" for a header
// that could not be sent safely (its value is never shown), "tolvane api request failed: <client
// text>", "failed to read response body: <client text>". No error text holds the token or the URL.
tolvane::Result<TolvaneApiResponse> tolvane_api_fetch(const TolvaneApiRequest& request);

// tolvane_api_fetch.
void register_commands(tolvane::Commands& commands);

}  // namespace api_proxy
