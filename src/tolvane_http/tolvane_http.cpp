// The shared client of the maker's API and its error texts.
#include "tolvane_http/tolvane_http.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <nlohmann/json.hpp>

#include "config/settings.h"
#include "ground/utf8.h"
#include "json/json.h"

namespace tolvane_http {
namespace {

constexpr std::size_t DETAIL_LIMIT = 200;  // characters of a detail before it is cut

// The built client. Never destroyed: a pool thread may still be sending while the process exits.
struct Shared {
    std::mutex mutex;  // guards `client`; held while a client is built
    std::shared_ptr<const Client> client;
};
Shared& shared() {
    static auto* state = new Shared;
    return *state;
}

// The body as text: by the charset the answer declares, UTF-8 when it declares none (or one this
// client does not know); bytes that do not decode show as U+FFFD.
std::string body_text(const http::Response& response) {
    const auto type = response.headers.find("content-type");
    return utf8::decode_body(response.body, type == response.headers.end() ? std::string_view() : type->second);
}

// The first `limit` code points of valid UTF-8, and whether more followed.
std::pair<std::string_view, bool> first_chars(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
        if (count == limit) return {text.substr(0, i), true};
        ++count;
    }
    return {text, false};
}

// The text `extract_detail` starts from: a string member of a JSON object body, else the body.
std::string chosen_text(std::string_view trimmed) {
    // Outside bodies may repeat a key; the last value counts, as most readers of such bodies do.
    auto parsed = json::parse(trimmed, {json::Duplicates::keep_last});
    if (parsed && parsed->is_object()) {
        for (const char* key : {"error", "message", "detail"}) {
            const auto member = parsed->find(key);
            if (member != parsed->end() && member->is_string()) return member->get<std::string>();
        }
    }
    return std::string(trimmed);
}

}  // namespace

tolvane::Hook<tolvane::Result<std::shared_ptr<http::ConnectionCache>>()> make_connections{
    [] { return http::make_connection_cache(); }};

tolvane::Result<std::shared_ptr<const Client>> client() {
    Shared& s = shared();
    std::lock_guard lock(s.mutex);
    if (s.client) return s.client;
    auto connections = make_connections();
    if (!connections) return tolvane::fail("the shared HTTP client could not be built: " + connections.error());
    auto built = std::make_shared<Client>();
    built->connections = std::move(connections).value();
    s.client = std::move(built);
    return s.client;
}

void forget_client_for_tests() {
    Shared& s = shared();
    std::lock_guard lock(s.mutex);
    s.client.reset();
}

tolvane::Result<http::Response> send(http::Request request) {
    auto shared_client = client();
    if (!shared_client) return tolvane::fail(shared_client.error());
    request.connections = (*shared_client)->connections;
    request.total_timeout = TOTAL_TIMEOUT;
    request.stall_timeout = std::chrono::milliseconds(0);
    // The whole exchange is bounded by the total; connecting gets no shorter limit of its own.
    request.connect_timeout = TOTAL_TIMEOUT;
    request.follow_redirects = true;
    return http::request(request);
}

std::string api_url(std::string_view path) { return config::api_base() + std::string(path); }

std::string status_code(int status) {
    switch (status) {
        case 400:
            return "bad_request";
        case 401:
            return "unauthenticated";
        case 403:
            return "forbidden";
        case 404:
            return "not_found";
        case 413:
            return "too_large";
        default:
            break;
    }
    if (status >= 500 && status <= 599) return "server_error";
    return "unexpected_status: " + std::to_string(status);
}

std::optional<std::string> extract_detail(std::string_view body) {
    const std::string text = utf8::lossy(body);
    const std::string_view trimmed = utf8::trim_white_space(text);
    if (trimmed.empty()) return std::nullopt;
    const std::string collapsed = utf8::collapse_white_space(chosen_text(trimmed));
    if (collapsed.empty()) return std::nullopt;
    const auto [kept, cut] = first_chars(collapsed, DETAIL_LIMIT);
    return cut ? std::string(kept) + "\u2026" : std::string(kept);
}

std::string api_error(const http::Response& response) {
    return api_error_as(response, status_code(response.status));
}

std::string api_error_as(const http::Response& response, std::string_view label) {
    const auto detail = extract_detail(body_text(response));
    if (!detail) return std::string(label);
    return std::string(label) + ": " + *detail;
}

}  // namespace tolvane_http
