// Access token claims: base64url decoding of the payload and the claim readers.
#include "auth/claims.h"

#include <sodium.h>

#include "json/json.h"

namespace auth {
namespace {

void init_sodium_once() {
    // Done once, as the library asks before any other call. Decoding needs none of what a failed
    // init would leave unset (the random source), so its answer changes nothing here.
    static const int initialized = sodium_init();
    (void)initialized;
}

// The payload segment: after the first '.', up to the next '.' or the end.
std::optional<std::string_view> payload_of(std::string_view token) {
    const auto first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    std::string_view rest = token.substr(first + 1);
    return rest.substr(0, rest.find('.'));
}

// URL-safe base64 without padding. No end pointer is given, so libsodium fails on anything it
// does not consume ('=' included) instead of stopping there quietly.
std::optional<std::string> decode_base64url(std::string_view text) {
    init_sodium_once();
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                          nullptr, &length, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}

}  // namespace

std::optional<nlohmann::json> decode_jwt_claims(std::string_view token) {
    auto payload = payload_of(token);
    if (!payload) return std::nullopt;
    auto bytes = decode_base64url(*payload);
    if (!bytes) return std::nullopt;
    auto parsed = json::parse(*bytes);
    if (!parsed) return std::nullopt;
    return std::move(parsed).value();
}

std::optional<nlohmann::json> jwt_claims(std::string_view token) { return decode_jwt_claims(token); }

std::optional<std::string> string_claim(const nlohmann::json& claims, std::string_view name) {
    if (!claims.is_object()) return std::nullopt;
    auto it = claims.find(name);
    if (it == claims.end() || !it->is_string()) return std::nullopt;
    const auto& text = it->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return text;
}

std::vector<std::string> string_array_claim(const nlohmann::json& claims, std::string_view name) {
    std::vector<std::string> out;
    if (!claims.is_object()) return out;
    auto it = claims.find(name);
    if (it == claims.end() || !it->is_array()) return out;
    for (const auto& element : *it) {
        if (element.is_string() && !element.get_ref<const std::string&>().empty())
            out.push_back(element.get<std::string>());
    }
    return out;
}

std::vector<std::string> session_feature_flags(const std::optional<std::string>& access_token) {
    if (!access_token) return {};
    auto claims = jwt_claims(*access_token);
    if (!claims) return {};
    return string_array_claim(*claims, "feature_flags");
}

std::optional<std::string> TokenFacts::name() const {
    if (first_name && last_name) return *first_name + " " + *last_name;
    if (first_name) return first_name;
    return last_name;
}

namespace {

std::optional<std::string> user_id_of(const nlohmann::json& claims) {
    if (auto id = string_claim(claims, "userId")) return id;
    return string_claim(claims, "external_id");
}

}  // namespace

TokenFacts token_facts_from_claims(const std::optional<nlohmann::json>& claims) {
    if (!claims) return {};
    TokenFacts facts;
    facts.feature_flags = string_array_claim(*claims, "feature_flags");
    facts.user_id = user_id_of(*claims);
    facts.first_name = string_claim(*claims, "firstName");
    facts.last_name = string_claim(*claims, "lastName");
    return facts;
}

UserAndOrganization token_user_and_organization(std::string_view access_token) {
    auto claims = jwt_claims(access_token);
    if (!claims) return {};
    return {user_id_of(*claims), string_claim(*claims, "organizationId")};
}

}  // namespace auth
