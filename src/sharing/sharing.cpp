// Page sharing and shared-page downloads over the shared client of the maker's API.
#include "sharing/sharing.h"

#include <curl/curl.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "accounts/accounts.h"
#include "api_proxy/api_proxy.h"
#include "auth/session.h"
#include "auth/tokens.h"
#include "commands/commands.h"
#include "config/settings.h"
#include "ground/utf8.h"
#include "http/http.h"
#include "json/json.h"
#include "lib/write_atomic.h"
#include "sharing/shared_pages.h"
#include "tolvane_http/tolvane_http.h"

namespace sharing {
namespace {

constexpr std::size_t TITLE_LIMIT = 200;  // characters
// Redirects followed after the first request, so one download makes at most 11 requests to signed
// addresses.
constexpr int MAX_REDIRECTS = 10;

std::size_t code_points(std::string_view text) {
    // Counts the bytes that do not have the UTF-8 continuation form 10xxxxxx. "é" is the two bytes
    // C3 A9; A9 is a continuation byte, so the count is 1.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Fails only when no response arrived. An unsuccessful HTTP status still comes back as a response,
// so callers check the status themselves.
tolvane::Result<http::Response> send_to_api(const std::string& method, const std::string& url, const std::string& token,
                                            std::string body) {
    http::Request request;
    request.method = method;
    request.url = url;
    request.headers.emplace_back("Authorization", "Bearer " + token);
    // delete_share passes an empty body, so there is no content to declare a type for.
    if (method != "DELETE") request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
    auto response = tolvane_http::send(std::move(request));
    if (!response) return tolvane::fail("network_error: " + response.error());
    return response;
}

bool is_success(int status) { return status >= 200 && status <= 299; }

tolvane::Result<ShareResult> read_share_result(const http::Response& response) {
    // The status is checked before parsing, so an error answer is reported by its API code and not
    // as a decoding failure.
    if (!is_success(response.status)) return tolvane::fail(tolvane_http::api_error(response));
    auto parsed = json::parse(response.body, {json::Duplicates::keep_last});
    if (!parsed) return tolvane::fail("decode_error: " + parsed.error().text());
    if (!parsed->is_object()) return tolvane::fail("decode_error: expected an object");
    ShareResult result;
    // Each key is paired with the address of its destination in `result`, so one loop checks and
    // fills all three. The first bad field in this order is the one reported; other members of the
    // object are ignored, and an empty string is accepted.
    const std::pair<const char*, std::string*> fields[] = {{"id", &result.id}, {"token", &result.token}, {"url", &result.url}};
    for (const auto& [key, field] : fields) {
        const auto member = parsed->find(key);
        if (member == parsed->end()) return tolvane::fail(std::string("decode_error: missing field `") + key + "`");
        if (!member->is_string()) return tolvane::fail(std::string("decode_error: `") + key + "` is not a string");
        *field = member->get<std::string>();
    }
    return result;
}

nlohmann::ordered_json to_json(const ShareResult& result) {
    return {{"id", result.id}, {"token", result.token}, {"url", result.url}};
}

// The client's text without the "<METHOD> <scheme>://<host>[:port]: " it starts with, so the
// signed address shows in no part of an error.
std::string without_target(const std::string& text) {
    // Looks for a colon followed by a space, because the colons after the scheme and before a port
    // have none: "GET <scheme>://<host>:8443: timed out" gives "timed out". Text without that
    // separator is replaced by a fixed phrase, since it might still contain the address.
    const auto colon = text.find(": ");
    return colon == std::string::npos ? std::string("the request failed") : text.substr(colon + 2);
}

// https anywhere, http only to this computer: a signed address must never read local files or
// reach a plain-text host.
bool is_allowed_address(const std::string& url) {
    // The smart pointer releases the URL handle on every return path. The scheme and host strings
    // are separate allocations, which is why they are freed by hand below.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    // With flags 0 libcurl neither guesses a missing scheme nor accepts one it does not support,
    // so an address such as "host/page" is refused here.
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    // Both start as null because the second lookup is skipped when the first fails, and curl_free
    // accepts null.
    char* scheme = nullptr;
    char* host = nullptr;
    bool allowed = false;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        const std::string s = scheme;
        const std::string h = host;
        // Whole strings are compared, so a host that merely begins with "localhost" does not
        // match. libcurl returns an IPv6 host with its brackets, hence "[::1]".
        allowed = s == "https" || (s == "http" && (h == "127.0.0.1" || h == "localhost" || h == "[::1]"));
    }
    curl_free(scheme);
    curl_free(host);
    return allowed;
}

// The address a Location names, resolved against the address it came from.
std::optional<std::string> resolve(const std::string& from, const std::string& location) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, from.c_str(), 0) != CURLUE_OK) return std::nullopt;
    // Setting a URL on a handle that already holds one resolves it against the old one. From path
    // "/a/b", the location "c" gives "/a/c" on the same host, while an absolute location replaces
    // everything. The result may therefore name a new host or scheme, and the caller must check it
    // again.
    if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* out = nullptr;
    if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return std::nullopt;
    std::string resolved = out;
    curl_free(out);
    return resolved;
}

// Other 3xx statuses, such as 304, are not followed; fetch_signed reports them as
// "unexpected_status".
bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// GETs the signed address without any token, following redirects here so that every hop passes
// the address check. At most MAX_PAGE_BYTES are read, whether or not a length is announced.
tolvane::Result<std::string> fetch_signed(std::string url) {
    const std::string refused = "network_error: the address is not https or http to this computer";
    auto shared = tolvane_http::client();
    if (!shared) return tolvane::fail("network_error: " + shared.error());
    // Hop 0 is the original address and hops 1 to 10 are redirects. If the answer to hop 10 is
    // another redirect, the loop runs out and the error after it is returned.
    for (int hop = 0; hop <= MAX_REDIRECTS; ++hop) {
        // Stands inside the loop and before the request, so a redirect target is checked before
        // any connection to it is made.
        if (!is_allowed_address(url)) return tolvane::fail(refused);
        http::Request request;
        request.url = url;
        // The limit applies to one hop, so a chain of redirects can take longer than a single
        // timeout in total.
        request.total_timeout = tolvane_http::TOTAL_TIMEOUT;
        request.connect_timeout = tolvane_http::TOTAL_TIMEOUT;
        request.max_body_bytes = MAX_PAGE_BYTES;
        // If the client followed redirects itself, the targets would bypass is_allowed_address.
        request.follow_redirects = false;
        request.connections = (*shared)->connections;
        auto response = http::request(request);
        if (!response) {
            const std::string text = without_target(response.error());
            // Relies on the client's exact wording, compared after the target has been stripped.
            // If that wording changed, an oversized page would be reported as "network_error:
            // <text>" instead of "too_large".
            if (text == "too large") return tolvane::fail("too_large");
            return tolvane::fail("network_error: " + text);
        }
        if (is_redirect(response->status)) {
            const auto location = response->headers.find("location");
            if (location == response->headers.end()) break;
            auto next = resolve(url, location->second);
            // A location that cannot be resolved gets the same text as a forbidden address;
            // neither error repeats the address.
            if (!next) return tolvane::fail(refused);
            url = std::move(*next);
            continue;
        }
        if (!is_success(response->status)) {
            std::string text = "unexpected_status: " + std::to_string(response->status);
            const auto reason = http::reason_phrase(response->status);
            // Gives for example "unexpected_status: 404 Not Found"; a status without a known
            // phrase is reported by its number alone.
            if (!reason.empty()) text += " " + std::string(reason);
            return tolvane::fail(text);
        }
        // Invalid text rejects the whole page instead of being repaired, so save_page receives
        // valid UTF-8.
        if (!utf8::valid(response->body)) return tolvane::fail("decode_error");
        return std::move(response->body);
    }
    return tolvane::fail("network_error: too many redirects");
}

// File names may hold bytes that are not UTF-8, while the path is answered as JSON text, which
// must be UTF-8. For such a path the text can differ from the real name, so it is for the answer
// and not for opening the file.
std::string lossy_path(const std::filesystem::path& path) { return utf8::lossy(path.native()); }

tolvane::Result<std::string> save_page(std::string_view page_id, std::string_view slug, const std::string& html) {
    auto data = accounts::data_dir();
    if (!data) return tolvane::fail("write_failed: " + data.error());
    // The same account, page id and slug give the same path, so a repeated download targets the
    // same file.
    const std::filesystem::path path = shared_page_path(*data, page_id, slug);
    std::error_code ec;
    // Folders that already exist are not an error here, so a repeated download passes.
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return tolvane::fail("write_failed: " + ec.message());
    if (auto written = tolvane::write_atomic(path, html); !written) return tolvane::fail("write_failed: " + written.error());
    return lossy_path(path);
}

tolvane::Result<std::string> stored_token() {
    auto session = auth::load_session();
    // Whatever the reason the session could not be loaded, callers see "not_signed_in"; the
    // original error text is dropped.
    if (!session) return tolvane::fail("not_signed_in");
    return session->access_token;
}

// Turns a share result into a command answer: the error text becomes a JSON string, a success
// becomes the object with id, token and url.
tolvane::CommandResult answer(const tolvane::Result<ShareResult>& result) {
    if (!result) return tolvane::Err{nlohmann::json(result.error())};
    return to_json(*result);
}

tolvane::CommandResult update_command(tolvane::Invocation& inv) {
    const auto id = inv.required<std::string>("id");
    UpdateShareRequestBody body{inv.required<std::string>("htmlGzB64"), inv.required<std::uint32_t>("sizeBytes")};
    // The id becomes part of the request path, where a "/" or "?" would change which address is
    // called. Checking it before the session means a bad id gives "bad_request" even when nobody
    // is signed in.
    if (!is_valid_page_id(id)) return tolvane::Err{nlohmann::json("bad_request")};
    auto token = stored_token();
    if (!token) return tolvane::Err{nlohmann::json(token.error())};
    return answer(update_share(config::api_base(), *token, id, body));
}

}  // namespace

bool is_valid_page_id(std::string_view id) {
    // The empty test is needed because std::all_of is true for an empty range.
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

tolvane::Status validate_share_request(std::string_view scope_type, std::string_view title) {
    if (scope_type != "team" && scope_type != "org") return tolvane::fail("invalid_scope_type");
    // Blankness is judged on the trimmed title but length on the full one: 199 letters and two
    // spaces count as 201 and are refused.
    if (utf8::trim_white_space(title).empty() || code_points(title) > TITLE_LIMIT) return tolvane::fail("bad_request");
    return {};
}

tolvane::Result<ShareResult> create_share(const std::string& base, const std::string& token, const ShareRequestBody& body) {
    const nlohmann::ordered_json json_body{{"htmlGzB64", body.html_gz_b64}, {"sizeBytes", body.size_bytes},
                                           {"scopeType", body.scope_type}, {"scopeId", body.scope_id},
                                           {"title", body.title}};
    auto response = send_to_api("POST", base + "/htmlshare", token, json::compact(json_body));
    if (!response) return tolvane::fail(response.error());
    return read_share_result(*response);
}

tolvane::Result<ShareResult> update_share(const std::string& base, const std::string& token, std::string_view id,
                                          const UpdateShareRequestBody& body) {
    const nlohmann::ordered_json json_body{{"htmlGzB64", body.html_gz_b64}, {"sizeBytes", body.size_bytes}};
    // The id is appended without escaping, so it must already have passed is_valid_page_id;
    // update_command does that check. The same holds for delete_share.
    auto response = send_to_api("PUT", base + "/htmlshare/" + std::string(id), token, json::compact(json_body));
    if (!response) return tolvane::fail(response.error());
    return read_share_result(*response);
}

tolvane::Status delete_share(const std::string& base, const std::string& token, std::string_view id) {
    auto response = send_to_api("DELETE", base + "/htmlshare/" + std::string(id), token, {});
    if (!response) return tolvane::fail(response.error());
    if (!is_success(response->status)) return tolvane::fail(tolvane_http::api_error(*response));
    return {};
}

tolvane::Result<std::string> parse_page_detail(const nlohmann::json& record) {
    if (!record.is_object()) return tolvane::fail("decode_error");
    const auto url = record.find("signedDownloadUrl");
    // The order of the tests matters: get_ref throws when the value is not a string, so the type
    // is tested before emptiness.
    if (url == record.end() || !url->is_string() || url->get_ref<const std::string&>().empty())
        return tolvane::fail("decode_error");
    return url->get<std::string>();
}

tolvane::Result<std::string> fetch_page_html(const std::string& base, const std::string& token, std::string_view page_id) {
    http::Request request;
    request.url = base + "/custom-context-pages/" + std::string(page_id);
    // The token goes to the API for the page record only. fetch_signed receives just the address,
    // so the token cannot travel on to the storage host or a redirect target.
    request.headers.emplace_back("Authorization", "Bearer " + token);
    auto response = tolvane_http::send(std::move(request));
    if (!response) return tolvane::fail("network_error: " + response.error());
    if (!is_success(response->status)) return tolvane::fail(tolvane_http::api_error(*response));
    auto record = json::parse(response->body, {json::Duplicates::keep_last});
    if (!record) return tolvane::fail("decode_error: " + record.error().text());
    auto url = parse_page_detail(*record);
    if (!url) return tolvane::fail(url.error());
    return fetch_signed(std::move(url).value());
}

tolvane::Result<std::string> download_shared_page(std::string_view page_id, std::string_view slug) {
    // Checked before anything else because the id is used twice, in the request path and as a
    // folder name under "shared-pages".
    if (!is_valid_page_id(page_id)) return tolvane::fail("bad_request");
    auto token = auth::get_tolvane_access_token();
    if (!token) return tolvane::fail("network_error: " + token.error());
    // The lookup has two levels: the outer result fails when the lookup itself failed, and an
    // empty inner value means there is no token. That is why the token is read below with two
    // dereferences.
    if (!*token) return tolvane::fail("not_signed_in");
    auto html = fetch_page_html(config::api_base(), **token, page_id);
    if (!html) return tolvane::fail(html.error());
    return save_page(page_id, slug, *html);
}

void register_commands(tolvane::Commands& commands) {
    commands.add("share_current_html", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        ShareRequestBody body;
        body.html_gz_b64 = inv.required<std::string>("htmlGzB64");
        body.size_bytes = inv.required<std::uint32_t>("sizeBytes");
        body.scope_type = inv.required<std::string>("scopeType");
        body.scope_id = inv.required<std::string>("scopeId");
        body.title = inv.required<std::string>("title");
        // Validation comes before the session lookup, so a bad scope or title is reported as such
        // even when signed out, and no request is sent.
        if (auto valid = validate_share_request(body.scope_type, body.title); !valid)
            return tolvane::Err{nlohmann::json(valid.error())};
        auto token = stored_token();
        if (!token) return tolvane::Err{nlohmann::json(token.error())};
        return answer(create_share(config::api_base(), *token, body));
    });
    // Both command names run the same handler, so a change to update_command affects both.
    commands.add("update_current_html", update_command);
    commands.add("update_shared_html", update_command);
    commands.add("unpublish_shared_html", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto id = inv.required<std::string>("id");
        if (!is_valid_page_id(id)) return tolvane::Err{nlohmann::json("bad_request")};
        auto token = stored_token();
        if (!token) return tolvane::Err{nlohmann::json(token.error())};
        if (auto removed = delete_share(config::api_base(), *token, id); !removed)
            return tolvane::Err{nlohmann::json(removed.error())};
        return nlohmann::json(nullptr);
    });
    commands.add("download_shared_page", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto page_id = inv.required<std::string>("pageId");
        const auto slug = inv.required<std::string>("slug");
        auto path = download_shared_page(page_id, slug);
        if (!path) return tolvane::Err{nlohmann::json(path.error())};
        return nlohmann::json(*path);
    });
    commands.add("clear_downloaded_shared_pages", [](tolvane::Invocation&) -> tolvane::CommandResult {
        if (auto removed = remove_downloaded_shared_pages(); !removed) return tolvane::Err{nlohmann::json(removed.error())};
        return nlohmann::json(nullptr);
    });
}

}  // namespace sharing
