// Access token claims: the payload decoding (and what it refuses) and the facts read from it.
#include "auth/claims.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "fakes/fake_idp.h"

namespace {
namespace claims_test {

using auth::TokenFacts;
using nlohmann::json;
using testing_support::FakeIdp;

std::string b64(const std::string& bytes, int variant) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      variant);
    out.resize(out.find('\0'));
    return out;
}
std::string url_b64(const std::string& bytes) { return b64(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING); }

// The same text with one unused low bit of its last character set: it decodes to the same bytes
// for a lenient decoder, so only the check of trailing bits refuses it.
std::string with_stray_bit(std::string encoded) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    char& last = encoded.back();
    last = alphabet[alphabet.find(last) | 1];
    return encoded;
}

// A payload whose base64url form needs padding and uses '-' or '_', so the variants differ.
const std::string PAYLOAD = R"({"userId":"user_01","n":"??>>"})";

TEST(JwtClaims, ReadsOnlyAnUnpaddedUrlSafePayloadThatIsJson) {
    ASSERT_NE(PAYLOAD.size() % 3, 0u) << "the payload must need padding";
    const std::string url = url_b64(PAYLOAD);
    ASSERT_NE(url.find_first_of("-_"), std::string::npos) << "the payload must use the URL-safe letters";
    const struct {
        const char* name;
        std::string token;
        bool readable;
    } cases[] = {
        {"header.payload.signature", "h." + url + ".s", true},
        {"exactly one dot: the rest is the payload", "h." + url, true},
        {"empty header and signature", "." + url + ".", true},
        {"no dot", url, false},
        {"padded payload", "h." + b64(PAYLOAD, sodium_base64_VARIANT_URLSAFE) + ".s", false},
        {"standard alphabet", "h." + b64(PAYLOAD, sodium_base64_VARIANT_ORIGINAL_NO_PADDING) + ".s", false},
        {"a stray character", "h." + url + "*.s", false},
        {"a blank inside", "h." + url.substr(0, 4) + " " + url.substr(4) + ".s", false},
        {"stray trailing bits", "h." + with_stray_bit(url) + ".s", false},
        {"empty payload", "h..s", false},
        {"payload that is not JSON", "h." + url_b64("not json") + ".s", false},
        {"payload with a repeated key", "h." + url_b64(R"({"a":1,"a":2})") + ".s", false},
    };
    for (const auto& c : cases) {
        auto claims = auth::jwt_claims(c.token);
        EXPECT_EQ(claims.has_value(), c.readable) << c.name;
        if (claims && c.readable) {
            EXPECT_EQ((*claims)["userId"], "user_01") << c.name;
        }
        EXPECT_EQ(auth::decode_jwt_claims(c.token).has_value(), c.readable) << c.name;
        if (!c.readable) {
            EXPECT_EQ(auth::token_facts_from_claims(claims), TokenFacts{}) << c.name;
            auto ids = auth::token_user_and_organization(c.token);
            EXPECT_FALSE(ids.user_id || ids.organization_id) << c.name;
        }
    }
    // Any JSON value is a payload; only an object has claims.
    EXPECT_EQ(auth::jwt_claims("h." + url_b64("[1,2]") + ".s"), json::array({1, 2}));
    EXPECT_EQ(auth::token_facts_from_claims(json::array({1, 2})), TokenFacts{});
}

TEST(JwtClaims, StringArraysKeepNonEmptyStringsInOrder) {
    const json claims = {{"feature_flags", {"b", "", 3, "a", nullptr, "b"}}, {"permissions", "read"}};
    EXPECT_EQ(auth::string_array_claim(claims, "feature_flags"), (std::vector<std::string>{"b", "a", "b"}));
    EXPECT_TRUE(auth::string_array_claim(claims, "permissions").empty());
    EXPECT_TRUE(auth::string_array_claim(claims, "missing").empty());
    EXPECT_TRUE(auth::string_array_claim(json::array(), "feature_flags").empty());

    EXPECT_EQ(auth::session_feature_flags(FakeIdp::make_token({{"feature_flags", {"x", "", 1, "y"}}})),
              (std::vector<std::string>{"x", "y"}));
    EXPECT_TRUE(auth::session_feature_flags(std::nullopt).empty());
    EXPECT_TRUE(auth::session_feature_flags("no-dot").empty());
}

TEST(JwtClaims, FactsTakeOnlyNonEmptyStrings) {
    const struct {
        const char* name;
        json claims;
        TokenFacts facts;
    } cases[] = {
        {"all present",
         {{"userId", "u1"}, {"external_id", "x1"}, {"firstName", "Ada"}, {"lastName", "Lovelace"},
          {"feature_flags", {"beta"}}},
         {{"beta"}, "u1", "Ada", "Lovelace"}},
        {"empty userId falls back to external_id", {{"userId", ""}, {"external_id", "x1"}}, {{}, "x1", {}, {}}},
        {"userId not a string falls back", {{"userId", 7}, {"external_id", "x1"}}, {{}, "x1", {}, {}}},
        {"empty names and ids are absent",
         {{"userId", ""}, {"external_id", ""}, {"firstName", ""}, {"lastName", 1}},
         {}},
    };
    for (const auto& c : cases) EXPECT_EQ(auth::token_facts_from_claims(c.claims), c.facts) << c.name;
    EXPECT_EQ(auth::token_facts_from_claims(std::nullopt), TokenFacts{});
}

TEST(JwtClaims, NameJoinsThePresentNames) {
    EXPECT_EQ((TokenFacts{{}, {}, "Ada", "Lovelace"}.name()), "Ada Lovelace");
    EXPECT_EQ((TokenFacts{{}, {}, "Ada", {}}.name()), "Ada");
    EXPECT_EQ((TokenFacts{{}, {}, {}, "Lovelace"}.name()), "Lovelace");
    EXPECT_EQ((TokenFacts{}.name()), std::nullopt);
}

TEST(JwtClaims, UserAndOrganizationOfAToken) {
    auto both = auth::token_user_and_organization(
        FakeIdp::make_token({{"external_id", "x1"}, {"organizationId", "org_1"}}));
    EXPECT_EQ(both.user_id, "x1");
    EXPECT_EQ(both.organization_id, "org_1");
    auto none = auth::token_user_and_organization(FakeIdp::make_token({{"userId", "u"}, {"organizationId", ""}}));
    EXPECT_EQ(none.user_id, "u");
    EXPECT_EQ(none.organization_id, std::nullopt);
}

}  // namespace claims_test
}  // namespace
