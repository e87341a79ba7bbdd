// Deep links: reading a link's URL and whether it is one of ours.
#include <glib.h>

#include <string>

#include "links/links.h"

namespace links {
namespace {

// Strict parsing that keeps the link's %-escapes as written (a decoded "%2F" would become a path
// separator when written out again) and leaves the host as written.
constexpr GUriFlags LINK_PARSE_FLAGS = static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS);

}  // namespace

tolvane::Result<Url> parse_url(std::string_view text) {
    // The parser reads up to the first NUL byte: a link with one would be accepted for its part
    // before it, the rest dropped unseen.
    if (text.find('\0') != std::string_view::npos) return tolvane::fail("the URL holds a NUL byte");
    const std::string owned(text);
    GError* error = nullptr;
    GUri* uri = g_uri_parse(owned.c_str(), LINK_PARSE_FLAGS, &error);
    if (!uri) {
        std::string message = error && error->message ? error->message : "the URL does not parse";
        if (error) g_error_free(error);
        return tolvane::fail(std::move(message));
    }
    // A URL without a host whose path, its dot segments resolved, begins with "//" cannot be
    // written out (the parser refuses with a critical warning and no text): it would read back
    // with its path's first part as a host.
    const char* path = g_uri_get_path(uri);
    if (!g_uri_get_host(uri) && path[0] == '/' && path[1] == '/') {
        g_uri_unref(uri);
        return tolvane::fail("the URL has no host but its path begins with \"//\"");
    }
    char* written = g_uri_to_string(uri);
    if (!written) {
        g_uri_unref(uri);
        return tolvane::fail("the URL cannot be written out");
    }
    Url url{g_uri_get_scheme(uri), written};
    g_free(written);
    g_uri_unref(uri);
    return url;
}

bool is_tolvane_link(const Url& url) {
    return (url.scheme == APP_SCHEME || url.scheme == DEV_SCHEME) && url.text.size() <= MAX_LINK_BYTES;
}

bool begins_with_link_scheme(std::string_view text) {
    const auto begins_with = [text](std::string_view scheme) {
        if (text.size() <= scheme.size() || text[scheme.size()] != ':') return false;
        for (std::size_t i = 0; i < scheme.size(); ++i) {
            const char c = text[i];
            if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != scheme[i]) return false;
        }
        return true;
    };
    return begins_with(APP_SCHEME) || begins_with(DEV_SCHEME);
}

}  // namespace links
