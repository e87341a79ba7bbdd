// The UI's API proxy over a libcurl handle of its own per request.
#include "api_proxy/api_proxy.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "auth/tokens.h"
#include "http/http.h"
#include "config/settings.h"
#include "commands/commands.h"
#include "ground/utf8.h"

namespace api_proxy {
namespace {

// Covers the whole transfer, from connecting through redirects to the last byte of the body.
constexpr long TOTAL_TIMEOUT_MS = 30000;
constexpr const char* REQUEST_FAILED = "tolvane api request failed: ";

std::string lower(std::string_view s) {
    std::string out(s);
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char above 0x7f can be.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// RFC 9110 `tchar`: the characters of a method or a header name.
bool is_tchar(unsigned char c) {
    if (std::isalnum(c)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    // An empty text is refused explicitly, since all_of is true for an empty range.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// A value that cannot end the header line or smuggle another one: no control but tab.
bool is_safe_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7f;
    });
}

// A response header value the UI may see: visible ASCII, spaces and tabs only.
bool is_visible_ascii(std::string_view value) {
    // An empty value passes, so a header without a value is kept.
    return std::all_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c <= 0x7e);
    });
}

// Strips the line break that libcurl leaves on each header line along with the blanks. Text made
// only of these characters gives an empty string.
std::string trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(first, last - first + 1));
}

// libcurl's global setup is to be done once per process; call_once makes requests that start at
// the same moment wait for the one that does it.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Filled by the two callbacks while curl_easy_perform runs, so it has to outlive that call.
struct Transfer {
    // The last response's header lines, as received (a redirect or a 100 starts them again).
    std::vector<std::pair<std::string, std::string>> headers;
    // Set at the blank line after the headers. send() uses it to tell a failure while reading the
    // body from one before there was a full response head.
    bool headers_done = false;
    std::string body;
};

// Called once per chunk, so the body is appended to. Returning any number other than the one
// received would make libcurl abort the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->body.append(data, size * count);
    return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    const std::string_view line(data, n);
    // A status line starts a new response, as after a redirect. Clearing here leaves only the last
    // response's headers for the UI.
    if (line.starts_with("HTTP/")) {
        t->headers.clear();
        t->headers_done = false;
        return n;
    }
    if (line == "\r\n" || line == "\n") {
        t->headers_done = true;
        return n;
    }
    const auto colon = line.find(':');
    // Splits at the first colon, so a value such as "10:20:30" stays whole. Names are stored in
    // lower case, which lets body_text() and kept_headers() compare them directly. A line without
    // a colon is skipped.
    if (colon != std::string_view::npos) t->headers.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
    return n;
}

// The client's description of a failure, never one that could show the address.
std::string curl_text(CURLcode code, const char* detail) {
    std::string d = detail ? detail : "";
    while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.pop_back();
    // The test goes by characters alone, so a detail that merely mentions "SSL/TLS" is replaced by
    // the general text for the code too. An empty detail, which libcurl may leave, takes the same
    // path.
    if (d.empty() || d.find("://") != std::string::npos || d.find('?') != std::string::npos ||
        d.find('@') != std::string::npos || d.find('/') != std::string::npos)
        return curl_easy_strerror(code);
    return d;
}

// The body as text, by the charset of the last Content-Type header.
std::string body_text(const Transfer& t) {
    std::string type;
    // No break here: a later Content-Type overwrites an earlier one. Without such a header `type`
    // stays empty.
    for (const auto& [name, value] : t.headers)
        if (name == "content-type") type = value;
    return utf8::decode_body(t.body, type);
}

// Kept headers, last value winning, in the order first seen.
std::vector<std::pair<std::string, std::string>> kept_headers(const Transfer& t) {
    std::vector<std::pair<std::string, std::string>> kept;
    for (const auto& [name, value] : t.headers) {
        // A value that is skipped does not replace an earlier one: if the second of two equal
        // names has a byte above 0x7e, the first value stays.
        if (!is_visible_ascii(value)) continue;
        const auto same = std::find_if(kept.begin(), kept.end(), [&name = name](const auto& h) { return h.first == name; });
        if (same == kept.end()) {
            kept.emplace_back(name, value);
        } else {
            // Values are replaced, not joined: two `set-cookie` headers "a=1" and "b=2" leave only
            // "b=2", at the place of the first.
            same->second = value;
        }
    }
    return kept;
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The header lines to send: the UI's (its Authorization dropped), then the bearer. libcurl's own
// Content-Type (added with a body) and Expect are switched off unless the UI names them. Fails
// with the name of a header that could not be sent as given.
tolvane::Result<std::vector<std::string>> header_lines(const TolvaneApiRequest& request,
                                                      const std::optional<std::string>& token) {
    std::vector<std::string> lines;
    bool has_content_type = false;
    bool has_expect = false;
    for (const auto& [name, value] : request.headers) {
        const std::string key = lower(name);
        // Comes before the validity check, so an Authorization header from the UI is dropped
        // whatever its value and does not fail the request.
        if (key == "authorization") continue;
        // The error gives the header's name but not its value, which could be private.
        if (!is_token(name) || !is_safe_value(value)) return tolvane::fail(REQUEST_FAILED + name);
        has_content_type = has_content_type || key == "content-type";
        has_expect = has_expect || key == "expect";
        // "Name;" is libcurl's way of sending a header with an empty value.
        lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    }
    // A name with a colon and nothing after it tells libcurl to leave out the header it would add
    // by itself.
    if (!has_content_type) lines.emplace_back("Content-Type:");
    if (!has_expect) lines.emplace_back("Expect:");
    // With the UI's own Authorization dropped above, this is the only one sent. Without a token
    // the request goes out unsigned.
    if (token) lines.push_back("Authorization: Bearer " + *token);
    return lines;
}

void set_method_and_body(CURL* c, const TolvaneApiRequest& request) {
    const std::string& method = request.method;
    // NOBODY makes libcurl expect no body in the answer; with HEAD as a mere custom method it
    // would wait for one. The early return means a body given with HEAD is not sent.
    if (method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        return;
    }
    // POST goes through libcurl's own POST, so a 301-303 turns it into a GET as browsers do; a
    // custom method would stick to every redirect.
    if (method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else if (method != "GET" || request.body) {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (request.body) {
        // The explicit size lets a body contain zero bytes; without it libcurl would stop at the
        // first one.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        // libcurl keeps this pointer and does not copy the data, so `request` must stay alive and
        // unchanged until the transfer ends.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    }
}

tolvane::Result<TolvaneApiResponse> send(const TolvaneApiRequest& request, const std::string& url,
                                         const std::vector<std::string>& lines) {
    // Has to precede curl_easy_init, which would otherwise do the global setup itself, outside the
    // call_once.
    global_init();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return tolvane::fail("http client build failed: cannot create a request handle");
    CURL* c = easy.get();

    curl_slist* raw = nullptr;
    // libcurl copies each line into the list, but the handle only points to the list, so `list`
    // has to live until curl_easy_perform returns.
    for (const auto& line : lines) raw = curl_slist_append(raw, line.c_str());
    std::unique_ptr<curl_slist, ListDeleter> list(raw);

    Transfer t;
    // Zeroed, so it reads as empty text when libcurl reports a failure without writing a detail.
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Holds redirects to the same two protocols, so a Location header cannot lead to a local file
    // or another scheme.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // libcurl drops a custom Authorization header when a redirect changes host, port or scheme;
    // this keeps it that way whatever the build's default.
    curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
    // Keeps libcurl from using signals for its timeouts, which do not mix with a program that runs
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, TOTAL_TIMEOUT_MS);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    set_method_and_body(c, request);

    // An HTTP error status is not a failure here: a 404 comes back as CURLE_OK and reaches the UI
    // as a normal response. Only transport trouble, the timeout or too many redirects take the
    // branch below.
    const CURLcode code = curl_easy_perform(c);
    if (code != CURLE_OK) {
        const std::string text = curl_text(code, errbuf);
        if (t.headers_done) return tolvane::fail("failed to read response body: " + text);
        return tolvane::fail(REQUEST_FAILED + text);
    }
    // libcurl writes a long through this pointer, so the variable cannot be an int. After
    // redirects the value is that of the last response.
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    TolvaneApiResponse response;
    response.status = static_cast<int>(status);
    // Looked up from the number instead of taken from the status line, as HTTP/2 sends no reason
    // text.
    response.status_text = std::string(http::reason_phrase(response.status));
    response.headers = kept_headers(t);
    response.body = body_text(t);
    return response;
}

// Declared without a body: only the string form below exists, so using another type fails when the
// program is linked.
template <class T>
tolvane::Result<T> member_as(const nlohmann::json& value, std::string_view name);

template <>
tolvane::Result<std::string> member_as(const nlohmann::json& value, std::string_view name) {
    if (!value.is_string()) return tolvane::fail("`" + std::string(name) + "` must be a string");
    return value.get<std::string>();
}

tolvane::Result<std::vector<std::pair<std::string, std::string>>> headers_of(const nlohmann::json& value) {
    std::vector<std::pair<std::string, std::string>> headers;
    // A JSON null means the same as leaving the headers out.
    if (value.is_null()) return headers;
    if (!value.is_object()) return tolvane::fail("`headers` must be an object of strings");
    // The parsed object holds its names in sorted order, so the headers go out in that order and
    // not as the UI wrote them. One value that is not a string refuses the whole request.
    for (const auto& [name, text] : value.items()) {
        if (!text.is_string()) return tolvane::fail("`headers` must be an object of strings");
        headers.emplace_back(name, text.get<std::string>());
    }
    return headers;
}

tolvane::Result<std::optional<std::string>> body_of(const nlohmann::json& value) {
    // Null means no body, while "" is a body of length zero. The difference matters in
    // set_method_and_body(), where a GET with an empty body still takes the path for bodies.
    if (value.is_null()) return std::optional<std::string>();
    if (!value.is_string()) return tolvane::fail("`body` must be a string or null");
    return std::optional<std::string>(value.get<std::string>());
}

tolvane::Result<TolvaneApiRequest> from_parts(const nlohmann::json* path, const nlohmann::json* method,
                                               const nlohmann::json* headers, const nlohmann::json* body) {
    // A null pointer stands for an absent member, which differs from a JSON null: a null path is
    // present and fails later as not being a string. With both members absent, `path` is the one
    // reported.
    if (!path) return tolvane::fail("missing field `path`");
    if (!method) return tolvane::fail("missing field `method`");
    TolvaneApiRequest request;
    auto p = member_as<std::string>(*path, "path");
    if (!p) return tolvane::fail(p.error());
    auto m = member_as<std::string>(*method, "method");
    if (!m) return tolvane::fail(m.error());
    request.path = std::move(p).value();
    request.method = std::move(m).value();
    if (headers) {
        auto h = headers_of(*headers);
        if (!h) return tolvane::fail(h.error());
        request.headers = std::move(h).value();
    }
    if (body) {
        auto b = body_of(*body);
        if (!b) return tolvane::fail(b.error());
        request.body = std::move(b).value();
    }
    return request;
}

}  // namespace

tolvane::Result<TolvaneApiRequest> decode_request(const nlohmann::json& value) {
    if (value.is_array()) {
        // The array form goes by position: path, method, headers, body. ["/v1/me", "GET"] is
        // complete, with no headers and no body, while one member or five are refused.
        if (value.size() < 2 || value.size() > 4) return tolvane::fail("expected an array of 2 to 4 members");
        return from_parts(&value[0], &value[1], value.size() > 2 ? &value[2] : nullptr,
                          value.size() > 3 ? &value[3] : nullptr);
    }
    if (!value.is_object()) return tolvane::fail("expected an object or an array");
    // Gives a pointer into `value`, valid only while `value` lives; from_parts() copies out what
    // it needs. Keys other than the four asked for are ignored.
    const auto find = [&](const char* key) -> const nlohmann::json* {
        const auto it = value.find(key);
        return it == value.end() ? nullptr : &*it;
    };
    return from_parts(find("path"), find("method"), find("headers"), find("body"));
}

// The ordered type keeps the headers in the order kept_headers() chose and the four members in the
// order written here.
nlohmann::ordered_json to_json(const TolvaneApiResponse& response) {
    nlohmann::ordered_json headers = nlohmann::ordered_json::object();
    for (const auto& [name, value] : response.headers) headers[name] = value;
    return nlohmann::ordered_json{{"status", response.status},
                                  {"statusText", response.status_text},
                                  {"headers", std::move(headers)},
                                  {"body", response.body}};
}

tolvane::Result<TolvaneApiResponse> tolvane_api_fetch(const TolvaneApiRequest& request) {
    // The token comes first, so a request refused below can still refresh it.
    auto token = auth::get_tolvane_access_token();
    // Only a failed lookup stops the request. A lookup that succeeds without a token goes on, and
    // header_lines() then adds no bearer.
    if (!token) return tolvane::fail(token.error());
    // The leading slash keeps the text out of the host part: after a base that ends in a host
    // name, ".other/x" would lengthen that name and address a different host.
    if (request.path.empty() || request.path.front() != '/') return tolvane::fail("path must start with '/'");
    // Concatenated, never resolved: "//other.host/x" stays a path on the API's own origin.
    const std::string url = config::api_base() + request.path;
    // The method goes into the request line as given, so a space or line break in it has to be
    // refused before send().
    if (!is_token(request.method)) return tolvane::fail("invalid method: invalid HTTP method");
    auto lines = header_lines(request, *token);
    if (!lines) return tolvane::fail(lines.error());
    return send(request, url, *lines);
}

void register_commands(tolvane::Commands& commands) {
    commands.add("tolvane_api_fetch", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto request = inv.required_as<TolvaneApiRequest>("req", decode_request);
        auto response = tolvane_api_fetch(request);
        // The UI sees an error only when no response could be had; any HTTP status, 500 included,
        // is returned as a result for the UI to judge.
        if (!response) return tolvane::Err{nlohmann::json(response.error())};
        return to_json(*response);
    });
}

}  // namespace api_proxy
