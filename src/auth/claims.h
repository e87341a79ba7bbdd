// Access token claims: what the core reads from the payload of the product account's access token
// (a JSON Web Token from the identity provider) without verifying it: user id, names, organization,
// feature flags and expiry. The same decoding reads the Codex CLI's id token.
//
// Thread-safety: pure functions; safe on any thread. Nothing is cached: every call decodes anew.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace auth {

// The payload of a token ("header.payload.signature"; only the text between the first and the
// second '.' is read, or everything after the first '.' when there is no second one) as a JSON
// value. None when there is no '.', when the payload is not URL-safe base64 without padding
// ('=' padding, other characters and stray trailing bits all fail), or when the bytes are not
// JSON (the strict reader: a repeated key fails too).
std::optional<nlohmann::json> jwt_claims(std::string_view token);
// The same decoding, for tokens that are not the session's access token (the Codex id token).
std::optional<nlohmann::json> decode_jwt_claims(std::string_view token);

// The claim `name` when it is a non-empty string; an empty string counts as absent everywhere.
std::optional<std::string> string_claim(const nlohmann::json& claims, std::string_view name);
// The non-empty string elements of the array claim `name`, in order; empty when the claims are
// not an object or the claim is not an array.
std::vector<std::string> string_array_claim(const nlohmann::json& claims, std::string_view name);

// The feature flags (`feature_flags`) of a session's access token; empty for no session.
std::vector<std::string> session_feature_flags(const std::optional<std::string>& access_token);

// What the rest of the system knows of the signed-in user.
struct TokenFacts {
    std::vector<std::string> feature_flags;
    std::optional<std::string> user_id;  // `userId`, else `external_id`; also the account id
    std::optional<std::string> first_name;
    std::optional<std::string> last_name;

    // First and last name, those present, joined by one blank; none when neither is.
    std::optional<std::string> name() const;
    bool operator==(const TokenFacts&) const = default;
};

// Facts of decoded claims; empty facts for none.
TokenFacts token_facts_from_claims(const std::optional<nlohmann::json>& claims);

struct UserAndOrganization {
    std::optional<std::string> user_id;          // as in TokenFacts
    std::optional<std::string> organization_id;  // `organizationId`
};
UserAndOrganization token_user_and_organization(std::string_view access_token);

}  // namespace auth
