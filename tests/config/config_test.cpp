// The built-in configuration: identity and version, the policy, the two plugin settings, the
// updater key's form, and the default window icon.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/context.h"
#include "config/config.h"

namespace {

// Builds the application context and compares its parts with fixed expected values: the product
// record, the package version, the policy text, the plugin settings, the updater key and the
// window icon. Tests that need a context build their own, so an environment override set just
// before the call shows up in that context alone. base64_decode serves the updater key test, which
// calls it twice: once for the whole setting and once for the key line found inside it.
std::string base64_decode(std::string_view text) {
    // Four characters decode to three bytes, so 152 characters need a buffer of 114.
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    // The decoder answers -1 for text that is not base64. The empty result then fails the caller's
    // size check, which stops the test before it cuts the text up.
    if (n < 0) return {};
    // EVP_DecodeBlock keeps the zero bytes that "=" padding stands for.
    std::size_t padding = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++padding;
    // The count includes the padding bytes: "TQ==" gives n = 3 with a padding of 2, which leaves
    // the single byte "M".
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

TEST(BuiltInConfiguration, IdentityAndVersion) {
    const auto context = tolvane::context::build_context();
    EXPECT_EQ(context.record.product_name, "Tolvane Desktop");
    EXPECT_EQ(context.record.version, "0.69.0");
    EXPECT_EQ(context.record.identifier, "com.tolvane.desktop");
    EXPECT_EQ(context.package.name, "Tolvane Desktop");
    EXPECT_EQ(context.package.package_name, "tolvane-desktop");
    EXPECT_TRUE(context.package.authors.empty());
    EXPECT_TRUE(context.package.description.empty());
    EXPECT_EQ(context.package.version.major, 0u);
    EXPECT_EQ(context.package.version.minor, 69u);
    EXPECT_EQ(context.package.version.patch, 0u);
    EXPECT_TRUE(context.package.version.pre_release.empty());
    EXPECT_TRUE(context.package.version.build.empty());
    EXPECT_EQ(context.record.dev_url, "http://localhost:1420/");
    EXPECT_EQ(context.record.icons,
              (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                        "icons/icon.icns", "icons/icon.ico"}));
    // A failed assertion ends the test here, before the next line would follow an empty pointer.
    ASSERT_TRUE(context.assets);
    EXPECT_TRUE(context.assets->get("/index.html").has_value());
}

TEST(BuiltInConfiguration, SemanticVersionsAndUrlsAreChecked) {
    // The separators belong to neither part: the text after "-" runs up to "+", and the build
    // takes the rest.
    const auto full = config::parse_semver("1.2.3-rc.1+build.7");
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->major, 1u);
    EXPECT_EQ(full->minor, 2u);
    EXPECT_EQ(full->patch, 3u);
    EXPECT_EQ(full->pre_release, "rc.1");
    EXPECT_EQ(full->build, "build.7");
    // Besides a wrong number of parts, the list holds leading zeros ("00", "069", "-01"), empty
    // identifiers ("-", "+", "a..b") and 2^64, one more than a 64-bit number can hold.
    for (const char* bad : {"", "0.69", "0.69.0.1", "00.69.0", "0.069.0", "0.69.x", "0.69.0-",
                            "0.69.0-01", "0.69.0+", "0.69.0-a..b", "v0.69.0", "18446744073709551616.0.0"})
        EXPECT_FALSE(config::parse_semver(bad).has_value()) << bad;

    for (const char* good : {"http://localhost:1420/", "https://example.invalid", "tolvane://localhost/x"})
        EXPECT_TRUE(config::is_absolute_url(good)) << good;
    // In order: no "://", no host, a port without a host, a port that is not a number, a scheme
    // that starts with a digit, and a space in the host.
    for (const char* bad : {"localhost:1420", "http://", "http://:80/", "http://host:port/",
                            "1http://host/", "http://ho st/"})
        EXPECT_FALSE(config::is_absolute_url(bad)) << bad;
}

TEST(BuiltInConfiguration, PolicyIsTheExactTextWithEightDirectives) {
    const auto context = tolvane::context::build_context();
    const std::string& csp = context.record.content_security_policy;
    // The length catches an edit in those directives that the checks below do not spell out.
    EXPECT_EQ(csp.size(), 449u);
    std::vector<std::string> names;
    for (std::size_t start = 0; start < csp.size();) {
        // The last directive may have no semicolon. find then answers npos, and npos + 1 would
        // wrap start round to 0 and repeat the loop forever; the size as a limit ends it.
        std::size_t end = std::min(csp.find(';', start), csp.size());
        std::size_t first = csp.find_first_not_of(' ', start);
        // Skips the space after the previous semicolon and takes the first word, so " script-src
        // 'self' blob:;" gives "script-src".
        names.push_back(csp.substr(first, csp.find(' ', first) - first));
        start = end + 1;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"default-src", "script-src", "connect-src", "font-src",
                                               "img-src", "style-src", "frame-src", "media-src"}));
    // The closing semicolon is part of the search, so a further source after blob: would fail it.
    EXPECT_NE(csp.find("script-src 'self' blob:;"), std::string::npos);
    EXPECT_NE(csp.find("frame-src 'self' tolvanepreview: http://tolvanepreview.localhost tolvanesealed: "
                       "http://tolvanesealed.localhost;"),
              std::string::npos);
}

TEST(BuiltInConfiguration, PluginMapHoldsDeepLinkAndUpdaterOnly) {
    const auto context = tolvane::context::build_context();
    const auto& plugins = context.record.plugins;
    // With exactly two entries, the two at() calls below prove that there is no third plugin.
    ASSERT_EQ(plugins.size(), 2u);
    for (const char* other : {"fs", "shell", "single-instance", "window-state", "updater "})
        EXPECT_EQ(plugins.count(other), 0u) << other;

    EXPECT_EQ(plugins.at("deep-link"),
              nlohmann::ordered_json::parse(R"({"desktop":{"schemes":["tolvane-app"]}})"));

    const auto& updater = plugins.at("updater");
    std::vector<std::string> keys;
    // An ordered_json object lists its keys as they were inserted, so this checks their order too.
    for (const auto& item : updater.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey"}));
    ASSERT_EQ(updater["endpoints"].size(), 1u);
    const std::string endpoint = updater["endpoints"][0];
    EXPECT_EQ(endpoint, config::download_base() + "/desktop/stable.json");
    EXPECT_TRUE(endpoint.starts_with("https://"));
}

TEST(BuiltInConfiguration, UpdaterEndpointFollowsTheDownloadBaseOverride) {
    ::setenv("TOLVANE_DOWNLOAD_BASE", "http://127.0.0.1:9/", 1);
    // The variable is read while the context is built. It has to be set before this call and can
    // be cleared right after, since the record already holds the finished endpoint.
    const auto context = tolvane::context::build_context();
    ::unsetenv("TOLVANE_DOWNLOAD_BASE");
    // The slash that ends the override is dropped before the path is joined on, so no "//desktop"
    // appears.
    EXPECT_EQ(context.record.plugins.at("updater")["endpoints"],
              nlohmann::ordered_json::parse(R"(["http://127.0.0.1:9/desktop/stable.json"])"));
}

TEST(BuiltInConfiguration, UpdaterKeyIsABase64MinisignPublicKey) {
    const std::string pubkey = tolvane::context::build_context().record.plugins.at("updater")["pubkey"];
    ASSERT_EQ(pubkey.size(), 152u);
    const std::string text = base64_decode(pubkey);
    ASSERT_EQ(text.size(), 114u);
    const std::string comment = text.substr(0, 56), key_line = text.substr(57, 56);
    EXPECT_EQ(text[56], '\n');
    EXPECT_EQ(text[113], '\n');
    EXPECT_TRUE(comment.starts_with("untrusted comment: ")) << comment;
    // The last 16 of the 56 characters are hex digits, which make one 64-bit number.
    const std::string key_id_hex = comment.substr(40);
    EXPECT_TRUE(std::all_of(key_id_hex.begin(), key_id_hex.end(),
                            [](char c) { return std::isdigit(c) || (c >= 'A' && c <= 'F'); }))
        << key_id_hex;

    // The key line: the Ed25519 algorithm tag, the key id (little-endian), 32 key bytes.
    const std::string key = base64_decode(key_line);
    // 2 + 8 + 32 bytes, which is what 56 characters without padding decode to.
    ASSERT_EQ(key.size(), 42u);
    EXPECT_EQ(key.substr(0, 2), "Ed");
    std::uint64_t key_id = 0;
    // Goes from the last id byte to the first, so the last one ends up highest. The cast keeps a
    // byte of 0x80 or more from turning negative and setting all the higher bits.
    for (int i = 7; i >= 0; --i) key_id = key_id << 8 | static_cast<unsigned char>(key[2 + i]);
    // The id is stored twice, as hex in the comment and as bytes in the key, and both must agree.
    EXPECT_EQ(key_id, std::stoull(key_id_hex, nullptr, 16));
}

TEST(BuiltInConfiguration, DefaultWindowIconIsOpaque32By32) {
    const auto icon = tolvane::context::build_context().default_window_icon;
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    ASSERT_EQ(icon.rgba.size(), 4096u);
    // Alpha is the fourth byte of each pixel. ASSERT stops at the first bad pixel instead of
    // reporting up to 1024.
    for (std::size_t i = 3; i < icon.rgba.size(); i += 4) ASSERT_EQ(icon.rgba[i], 0xFF) << "pixel " << i / 4;
    // Not a blank buffer: the pixels carry the picture.
    EXPECT_NE(std::vector<std::uint8_t>(icon.rgba.begin(), icon.rgba.begin() + 4),
              std::vector<std::uint8_t>(icon.rgba.begin() + 64, icon.rgba.begin() + 68));
}

}  // namespace
