// The built-in configuration: the fixed description of the application that `run` builds the
// application from (identity and version, the web views' content security policy, the settings
// of the updater and deep-link plugins, the icons). Every value is a constant of the build; the
// ones that installs and tests may override live in settings.h. The context `run` builds from it,
// with the embedded web UI and the window icon, is src/app/context.h.
//
// Thread-safety: constants and pure functions.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"

namespace config {

inline constexpr std::string_view PRODUCT_NAME = "Tolvane Desktop";
inline constexpr std::string_view VERSION = TOLVANE_VERSION;
inline constexpr std::string_view IDENTIFIER = "com.tolvane.desktop";
inline constexpr std::string_view PACKAGE_NAME = "tolvane-desktop";

// The policy of every page the web views load. The framework adds the pages' script hashes to
// `script-src` when it serves them (assets::serve).
inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; script-src 'self' blob:; connect-src 'self' https: ipc: "
    "http://ipc.localhost; font-src 'self' https:; img-src 'self' asset: https://asset.localhost "
    "tolvanecache: http://tolvanecache.localhost data: blob: https:; style-src 'self' "
    "'unsafe-inline' https:; frame-src 'self' tolvanepreview: http://tolvanepreview.localhost "
    "tolvanesealed: http://tolvanesealed.localhost; media-src 'self' tolvanepreview: "
    "http://tolvanepreview.localhost";

// Release builds never load from it (the web UI is embedded); it is carried as configured.
inline constexpr std::string_view DEV_URL = "http://localhost:1420/";

// The scheme of links into the application.
inline constexpr std::string_view DEEP_LINK_SCHEME = "tolvane-app";

// Build setting: the public key that verifies update archives, as the standard base64 of the
// minisign public-key text (an untrusted-comment line ending in the key id, then the base64 of
// the 42-byte key). Ours, for builds of this repository; a distributor supplies their own.
inline constexpr std::string_view UPDATER_PUBKEY =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDNCMzZEMUVFQzdBNEJBMkYKUldRdnVxVEg3dEUy"
    "TzlFUExtTHU0bXRpTVBIbEJORTd1bkl0SElMTElOb1lkTjNVcFRSbzlWYnUK";

// The manifest path of the stable channel on the download service.
inline constexpr std::string_view STABLE_MANIFEST_PATH = "/desktop/stable.json";

// The author and committer address of the application's own commits on its private repositories
// (git's environment, and later the repository library's signature). Mail to it goes nowhere.
inline constexpr std::string_view NO_REPLY_EMAIL = "noreply@tolvane.invalid";

inline constexpr const char* ICONS[] = {"icons/32x32.png", "icons/128x128.png",
                                        "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};

// A semantic version: major.minor.patch, an optional "-" pre-release and "+" build metadata.
struct Semver {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string_view pre_release;
    std::string_view build;
};

// Nothing when `text` is not a semantic version (leading zeros, empty or invalid identifiers,
// numbers past 64 bits).
constexpr std::optional<Semver> parse_semver(std::string_view text);

// Whether `text` is an absolute URL with a scheme, "://", a host and an optional port and path.
constexpr bool is_absolute_url(std::string_view text);

struct PackageInfo {
    std::string name;  // the product name
    Semver version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct Record {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string content_security_policy;
    std::string dev_url;
    std::vector<std::string> icons;
    // Plugin name to its settings: exactly "deep-link" and "updater"; every other plugin runs
    // with its defaults.
    std::map<std::string, nlohmann::ordered_json> plugins;
};

// The record and the package of the build, from the constants above (the updater's endpoint and
// key from their settings). Cannot fail: every value is checked when the program is compiled.
Record make_record();
PackageInfo make_package();

// ---- constexpr definitions ----

namespace detail {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

constexpr std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Dot-separated non-empty identifiers of [0-9A-Za-z-]; numeric ones without leading zeros when
// `numeric_rule` (pre-release) is set.
constexpr bool valid_identifiers(std::string_view text, bool numeric_rule) {
    if (text.empty()) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(text.find('.', start), text.size());
        const std::string_view id = text.substr(start, end - start);
        if (id.empty()) return false;
        bool all_digits = true;
        for (char c : id) {
            if (!is_digit(c) && !is_alpha(c) && c != '-') return false;
            all_digits = all_digits && is_digit(c);
        }
        if (numeric_rule && all_digits && id.size() > 1 && id[0] == '0') return false;
        if (end == text.size()) return true;
        start = end + 1;
    }
}

}  // namespace detail

constexpr std::optional<Semver> parse_semver(std::string_view text) {
    Semver v;
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        v.build = text.substr(plus + 1);
        if (!detail::valid_identifiers(v.build, false)) return std::nullopt;
        text = text.substr(0, plus);
    }
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre_release = text.substr(dash + 1);
        if (!detail::valid_identifiers(v.pre_release, true)) return std::nullopt;
        text = text.substr(0, dash);
    }
    const auto first = text.find('.');
    const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const auto major = detail::parse_number(text.substr(0, first));
    const auto minor = detail::parse_number(text.substr(first + 1, second - first - 1));
    const auto patch = detail::parse_number(text.substr(second + 1));
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

constexpr bool is_absolute_url(std::string_view text) {
    const auto colon = text.find("://");
    if (colon == std::string_view::npos || colon == 0 || !detail::is_alpha(text[0])) return false;
    for (char c : text.substr(0, colon))
        if (!detail::is_alpha(c) && !detail::is_digit(c) && c != '+' && c != '-' && c != '.')
            return false;
    const std::string_view rest = text.substr(colon + 3);
    const std::size_t host_end = std::min(rest.find_first_of(":/?#"), rest.size());
    if (host_end == 0) return false;
    for (char c : rest) {
        if (c <= ' ' || c == 0x7F) return false;
    }
    if (host_end < rest.size() && rest[host_end] == ':') {
        const std::string_view after = rest.substr(host_end + 1);
        const std::size_t port_end = std::min(after.find_first_of("/?#"), after.size());
        if (port_end == 0 || port_end > 5) return false;
        for (char c : after.substr(0, port_end))
            if (!detail::is_digit(c)) return false;
    }
    return true;
}

static_assert(parse_semver(VERSION).has_value(), "the version is not a semantic version");
static_assert(is_absolute_url(DEV_URL), "the development address is not an absolute URL");
static_assert(CONTENT_SECURITY_POLICY.size() == 449, "the content security policy has changed");
static_assert(UPDATER_PUBKEY.size() == 152, "the updater key is not a base64 minisign public key");

}  // namespace config
