// The self-hosted endpoint: URL normalization, the model listing and the context-window probes.
#include "tolvane_model/self_hosted.h"
#include "tolvane_model/text.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "credentials/credentials.h"
#include "http/http.h"
#include "json/json.h"

namespace tolvane_model {

namespace {

// Turns typed text into a base URL, asks that endpoint for its models and context window, and
// interprets the answers. Requests go through one GET helper, which refuses control bytes before
// anything is sent, and bodies through one JSON reader. Listing models reports a failure as text,
// while a window probe treats it as no answer and tries the next path. The answer parsers check
// the type of each value before using it, so an unexpected shape gives an empty result instead of
// an exception.
std::string_view self_hosted_without_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

bool self_hosted_has_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// One GET of an outside endpoint: a client of its own (no kept connections), the key as a bearer
// token. libcurl drops a custom `Authorization` header when a redirect leads to another host,
// port or scheme, so the key never reaches an origin the user did not name.
tolvane::Result<http::Response> self_hosted_get(const std::string& url, const std::optional<std::string>& key,
                                                std::chrono::milliseconds limit) {
    // The client takes the URL as a C string: a NUL would cut it short, so the endpoint asked would
    // not be the one stored. Control bytes are refused the way the client refuses a malformed URL.
    if (self_hosted_has_control(url)) {
        return tolvane::fail("GET (invalid URL): URL using bad/illegal format or missing URL");
    }
    http::Request request;
    request.url = url;
    request.total_timeout = limit;
    request.connect_timeout = limit;
    if (key) {
        // The check below runs on the trimmed text because that is exactly what would be sent.
        const auto key_text = trimmed(*key);
        // A line break inside the key would end the header and start one of the key's making.
        if (self_hosted_has_control(key_text)) return tolvane::fail(std::string(KEY_REFUSED));
        if (!key_text.empty()) request.headers.emplace_back("Authorization", "Bearer " + std::string(key_text));
    }
    return http::request(request);
}

// An outside answer: a repeated key is the server's affair, the later value counts.
tolvane::Result<nlohmann::json, json::ReadError> self_hosted_read_body(const std::string& body) {
    return json::parse(body, json::ReadOptions{json::Duplicates::keep_last});
}

bool self_hosted_is_2xx(int status) { return status >= 200 && status <= 299; }

// A non-negative integer JSON number; none for anything else (floats, texts, negatives).
std::optional<std::uint64_t> self_hosted_count(const nlohmann::json& value) {
    // The unsigned test comes first because `is_number_integer` is true for unsigned values too;
    // reading one above 9223372036854775807 as a signed number would make it look negative.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n >= 0) return static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}

std::optional<std::uint32_t> self_hosted_window(std::optional<std::uint64_t> value) {
    if (!value || *value == 0) return std::nullopt;
    // The cap comes before the cast, which would otherwise wrap: 5000000000 gives 4294967295, not
    // 705032704.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(*value, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::optional<std::string> read_self_hosted_key() {
    const auto credential = credentials::read_credential("tolvane-self-hosted");
    if (!credential) return std::nullopt;
    const auto field = credential->find("TOLVANE_SELF_HOSTED_API_KEY");
    // A missing field and a blank key both count as no key, so callers need to test only the
    // optional.
    if (field == credential->end() || trimmed(field->second).empty()) return std::nullopt;
    return field->second;
}

tolvane::Result<std::string> normalize_base_url(std::string_view text) {
    const std::string_view url = self_hosted_without_trailing_slashes(trimmed(text));
    if (url.empty()) return tolvane::fail("Enter the endpoint URL.");
    std::string_view rest;
    if (url.starts_with("http://")) {
        rest = url.substr(7);
    } else if (url.starts_with("https://")) {
        rest = url.substr(8);
    } else {
        return tolvane::fail("The URL must start with http:// or https://");
    }
    if (rest.find('/') != std::string_view::npos) return std::string(url);
    return std::string(url) + "/v1";
}

tolvane::Result<std::vector<std::string>> fetch_models(const std::string& base_url,
                                                       const std::optional<std::string>& key) {
    const std::string url = std::string(self_hosted_without_trailing_slashes(base_url)) + "/models";
    auto response = self_hosted_get(url, key, MODELS_TIMEOUT);
    if (!response) return tolvane::fail("Couldn't reach the endpoint: " + response.error());
    if (!self_hosted_is_2xx(response->status)) {
        std::string status = std::to_string(response->status);
        const auto phrase = http::reason_phrase(response->status);
        // A status without a phrase is reported by its number alone, with no blank before the full
        // stop.
        if (!phrase.empty()) status += " " + std::string(phrase);
        return tolvane::fail("The endpoint returned " + status + ".");
    }
    auto answer = self_hosted_read_body(response->body);
    if (!answer) return tolvane::fail("Unexpected response from the endpoint: " + answer.error().text());
    return extract_model_ids(*answer);
}

std::vector<std::string> extract_model_ids(const nlohmann::json& answer) {
    std::vector<std::string> ids;
    if (!answer.is_object()) return ids;
    const auto data = answer.find("data");
    if (data == answer.end() || !data->is_array()) return ids;
    for (const auto& element : *data) {
        // An element that is no object or has no text id is skipped, so one odd entry does not
        // cost the user the rest of the list.
        if (!element.is_object()) continue;
        const auto id = element.find("id");
        if (id != element.end() && id->is_string()) ids.push_back(id->get<std::string>());
    }
    return ids;
}

std::optional<std::uint32_t> probe_context_window(const std::string& base_url, const std::optional<std::string>& key) {
    using Reader = std::optional<std::uint32_t> (*)(const nlohmann::json&);
    // The order of this table is the order of precedence, and each path is paired with the reader
    // for its own answer format.
    const std::pair<std::string_view, Reader> probes[] = {
        {"/props", parse_props_window},
        {"/api/v0/models", parse_lmstudio_window},
    };
    const std::string root = server_root(base_url);
    for (const auto& [path, reader] : probes) {
        auto response = self_hosted_get(root + std::string(path), key, PROBE_TIMEOUT);
        if (!response || !self_hosted_is_2xx(response->status)) continue;
        auto answer = self_hosted_read_body(response->body);
        if (!answer) continue;
        // A readable answer without a usable window does not end the search; the next path is
        // still asked.
        if (auto window = reader(*answer)) return window;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> parse_props_window(const nlohmann::json& answer) {
    if (!answer.is_object()) return std::nullopt;
    if (const auto top = answer.find("n_ctx"); top != answer.end()) return self_hosted_window(self_hosted_count(*top));
    const auto settings = answer.find("default_generation_settings");
    if (settings == answer.end() || !settings->is_object()) return std::nullopt;
    const auto nested = settings->find("n_ctx");
    if (nested == settings->end()) return std::nullopt;
    return self_hosted_window(self_hosted_count(*nested));
}

std::optional<std::uint32_t> parse_lmstudio_window(const nlohmann::json& answer) {
    if (!answer.is_object()) return std::nullopt;
    const auto data = answer.find("data");
    if (data == answer.end() || !data->is_array()) return std::nullopt;
    // Two maxima are kept apart because a loaded length takes precedence even when it is smaller:
    // loaded lengths of 4096 and 8192 beside a listed maximum of 131072 give 8192.
    std::optional<std::uint64_t> loaded;
    std::optional<std::uint64_t> listed;
    const auto larger = [](std::optional<std::uint64_t>& best, std::optional<std::uint64_t> value) {
        if (value && (!best || *value > *best)) best = value;
    };
    for (const auto& element : *data) {
        if (!element.is_object()) continue;
        const auto state = element.find("state");
        if (state != element.end() && state->is_string() && state->get<std::string>() == "loaded") {
            if (const auto v = element.find("loaded_context_length"); v != element.end()) {
                larger(loaded, self_hosted_count(*v));
            }
        }
        if (const auto v = element.find("max_context_length"); v != element.end()) {
            larger(listed, self_hosted_count(*v));
        }
    }
    return self_hosted_window(loaded ? loaded : listed);
}

std::string server_root(std::string_view url) {
    url = self_hosted_without_trailing_slashes(url);
    while (url.ends_with("/v1")) url.remove_suffix(3);
    return std::string(self_hosted_without_trailing_slashes(url));
}

}  // namespace tolvane_model
