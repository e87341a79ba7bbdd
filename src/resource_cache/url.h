// The image cache's reading of a target address: an https URL parsed and written back as the
// WHATWG URL Standard does (what a web view's `new URL(x).href` gives), so that forms that parse
// to one URL (an upper-case host, an explicit :443, a "." path segment, a non-ASCII host) share
// one cache entry. Only https is read; every other scheme is refused.
//
// Pure functions; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace resource_cache {

struct HttpsUrl {
    // The serialisation, fragment included: the cache key.
    std::string href;
    // The same without its fragment: what is requested (a fragment is never sent).
    std::string request;
};

// Nothing when `input` is not an absolute https URL (failure in the standard's terms, or another
// scheme). `input` is text: bytes that are not valid UTF-8 are refused.
std::optional<HttpsUrl> parse_https_url(std::string_view input);

}  // namespace resource_cache
