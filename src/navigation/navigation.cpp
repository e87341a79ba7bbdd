// The navigation guard: which URLs a web view may load, and the hand-over of outside web and mail
// links to the desktop's opener. URLs are read with GLib's parser after the changes a web view
// makes before it loads one (tabs and line breaks dropped, controls and spaces trimmed at the
// ends, a backslash in an http or https URL read as a slash); a URL holding a NUL is refused.
// Scheme and host are compared in lower case (an IPv6 literal without its brackets).
#include "navigation/navigation.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "commands/commands.h"
#include "platform/opener.h"

namespace navigation {
namespace {

// Schemes that stay inside the web view whatever follows: the app's assets ("tolvane", the
// scheme of its origin tolvane://localhost), its two document schemes, and the page-internal ones.
constexpr std::array<std::string_view, 6> NAVIGATION_INSIDE_SCHEMES = {"data",   "blob",          "about",
                                                                       "tolvane", "tolvanesealed", "tolvanepreview"};
// The hosts of http and https URLs that stay inside: loopback names, and the http forms of the
// asset scheme and the two document schemes.
constexpr std::array<std::string_view, 5> NAVIGATION_INSIDE_HOSTS = {
    "localhost", "127.0.0.1", "tolvane.localhost", "tolvanesealed.localhost", "tolvanepreview.localhost"};

struct ParsedNavigation {
    std::string scheme;
    std::string host;
};

std::string ascii_lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(g_ascii_tolower(static_cast<gchar>(c))); });
    return text;
}

// The text a web view reads for `url`: tabs and line breaks removed, C0 controls and spaces
// trimmed at both ends, and in an http or https URL every backslash read as a slash (so
// "http://evil.example\\@localhost/" names evil.example, as the web view would load it).
std::string as_a_web_view_reads(const std::string& url) {
    std::string text;
    for (char c : url) {
        if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
    }
    const auto outside = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && outside(text.back())) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && outside(text[start])) ++start;
    text.erase(0, start);
    const std::size_t colon = text.find(':');
    const std::string scheme = colon == std::string::npos ? std::string() : ascii_lower(text.substr(0, colon));
    if (scheme == "http" || scheme == "https") std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// The scheme and host as the parser reads them from what the web view would load; nothing for a
// text that is no URL, or one holding a NUL (the parser would see less than the web view gets).
std::optional<ParsedNavigation> parse_navigation(const std::string& url) {
    if (url.find('\0') != std::string::npos) return std::nullopt;
    const std::string text = as_a_web_view_reads(url);
    GError* error = nullptr;
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
    if (!uri) {
        g_clear_error(&error);
        return std::nullopt;
    }
    ParsedNavigation parsed;
    if (const char* scheme = g_uri_get_scheme(uri)) parsed.scheme = ascii_lower(scheme);
    if (const char* host = g_uri_get_host(uri)) parsed.host = ascii_lower(host);
    g_uri_unref(uri);
    return parsed;
}

template <std::size_t N>
bool navigation_listed(const std::array<std::string_view, N>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

bool guard_navigation(const std::string& url, bool user_asked) {
    const std::optional<ParsedNavigation> parsed = parse_navigation(url);
    if (!parsed) return false;
    if (navigation_listed(NAVIGATION_INSIDE_SCHEMES, parsed->scheme)) return true;
    const bool web = parsed->scheme == "http" || parsed->scheme == "https";
    if (web && navigation_listed(NAVIGATION_INSIDE_HOSTS, parsed->host)) return true;
    if (user_asked && (web || parsed->scheme == "mailto")) (void)platform::open_path_or_url(url, false);
    return false;
}

tolvane::Status open_url(const std::string& url) {
    if (auto started = platform::open_path_or_url(url, false); !started)
        return tolvane::fail("Failed to open URL: " + started.error());
    return {};
}

void register_commands(tolvane::Commands& commands) {
    commands.add("open_url", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto url = inv.required<std::string>("url");
        if (auto opened = open_url(url); !opened) return tolvane::Err{nlohmann::json(opened.error())};
        return nlohmann::ordered_json(nullptr);
    });
}

}  // namespace navigation
