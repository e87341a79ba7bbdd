// The https normaliser against what the web view's `new URL(x).href` writes (the expected texts
// were taken from Node's URL class), the image-type reading and the address check on literals.
#include "resource_cache/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "resource_cache/resource_cache.h"

namespace {
namespace url_test {

// One row: the text handed to parse_https_url and the exact href it must come back as, compared in
// full, so a lost escape or slash fails the row.
struct HrefCase {
    // Rows may hold raw UTF-8 bytes. The literal with \xC3\xBC is split before "cher" because a
    // hex escape takes in the hex digits that follow it, and c is one.
    const char* input;
    const char* href;  // nullptr: refused
};

const HrefCase HREF_CASES[] = {
    {"https://EXAMPLE.com:443/a/./b/../c?x=1#f", "https://example.com/a/c?x=1#f"},
    {"HTTPS://127.0.0.1:8443/./a.png", "https://127.0.0.1:8443/a.png"},
    {"https://a.com/a^b`c{d}e|f\\g", "https://a.com/a^b%60c%7Bd%7De|f/g"},
    {"https://a.com/%2e/%2E%2e/x", "https://a.com/x"},
    {"https://u:p@a.com/", "https://u:p@a.com/"},
    {"https://a b@a.com/", "https://a%20b@a.com/"},
    {"https://a.com/?q=\"<>`^{}|' #frag \"<>`", "https://a.com/?q=%22%3C%3E`^{}|%27%20#frag%20%22%3C%3E%60"},
    {"https://0x7f.1/", "https://127.0.0.1/"},
    {"https://127.1/", "https://127.0.0.1/"},
    {"https://[0:0::1]/", "https://[::1]/"},
    {"https://[::ffff:1.2.3.4]/", "https://[::ffff:102:304]/"},
    {"https://b\xC3\xBC" "cher.de/\xC3\xBC", "https://xn--bcher-kva.de/%C3%BC"},
    {"https:example.com/x", "https://example.com/x"},
    {"https:\\\\a.com\\b", "https://a.com/b"},
    {"  https://a.com/\tx\n ", "https://a.com/x"},
    {"https://a.com:0443/", "https://a.com/"},
    {"https://a.com:/", "https://a.com/"},
    {"https://a.com", "https://a.com/"},
    {"https://Ab.C./", "https://ab.c./"},
    {"https://a.com/..", "https://a.com/"},
    {"https://a.com/a/..", "https://a.com/"},
    {"https://a.com/a/.", "https://a.com/a/"},
    {"https://a.com/%zz%41", "https://a.com/%zz%41"},
    {"https://a%41.com/", "https://aa.com/"},
    {"https://a.com/x?", "https://a.com/x?"},
    {"https://a.com:65536/", nullptr},
    {"https://1.2.3.256/", nullptr},
    {"https://1.2.3.4.5/", nullptr},
    {"https://ex ample.com/", nullptr},
    {"https:///", nullptr},
    {"https://a<b/", nullptr},
    {"https://%zz/", nullptr},
    {"https://a.0x/", nullptr},
    {"https://09/", nullptr},
    {"https://[1:2]/", nullptr},
    {"https://a:b@/", nullptr},
    {"http://a.com/", nullptr},
    {"a.com/x.png", nullptr},
    {"https://a.com/\xFF", nullptr},
};

// The set of escaped characters depends on the part of the URL. A backtick becomes %60 in the path
// and the fragment but stays as it is in the query, braces are escaped in the path and not in the
// query, and a single quote becomes %27 in the query. One escape table for all three parts would
// fail these rows.
TEST(ResourceCacheUrl, WritesBackWhatTheWebViewWrites) {
    for (const auto& c : HREF_CASES) {
        const auto url = resource_cache::parse_https_url(c.input);
        if (!c.href) {
            // The streamed message is evaluated only when the expectation fails, which is when url
            // holds a value, so the dereference is not reached for a correctly refused input.
            EXPECT_FALSE(url) << c.input << " gave " << url->href;
            continue;
        }
        // A fatal check, since the next line dereferences url. It ends the whole test, so rows
        // after a wrongly refused one are not tried in that run.
        ASSERT_TRUE(url) << c.input;
        EXPECT_EQ(url->href, c.href) << c.input;
    }
}

// The fragment belongs to the key but is never sent.
TEST(ResourceCacheUrl, RequestsWithoutTheFragment) {
    const auto url = resource_cache::parse_https_url("https://a.com/p.png?x#part");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href, "https://a.com/p.png?x#part");
    // Only the part from # on is cut. The query stays, because it is part of what the server is
    // asked for.
    EXPECT_EQ(url->request, "https://a.com/p.png?x");
}

// The header is matched without regard to case, surrounding spaces or parameters, so "Image/PNG;
// charset=utf-8" reads as image/png. The result is one of a fixed set of names rather than
// anything starting with image/: svg+xml and x-icon give no type.
TEST(ResourceCacheUrl, ImageTypes) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"Image/PNG; charset=utf-8", "image/png"}, {" image/jpeg ", "image/jpeg"}, {"image/gif", "image/gif"},
        {"image/webp", "image/webp"},              {"IMAGE/AVIF", "image/avif"},    {"image/svg+xml", std::nullopt},
        {"image/x-icon", std::nullopt},            {"", std::nullopt},             {"text/plain", std::nullopt},
    };
    // Both sides compare as optionals, so a nullopt row passes only when no type is returned, and
    // an empty string would not do in its place.
    for (const auto& [header, type] : cases) EXPECT_EQ(resource_cache::image_type(header), type) << header;
}

// An entry's path is root, scope, side and the SHA-256 of the key in hex. Whatever characters a
// key holds, its file name is 64 hex digits, so only the scope has to be checked before it becomes
// a folder name.
TEST(ResourceCacheUrl, ScopesAndEntryPaths) {
    EXPECT_TRUE(resource_cache::is_scope("templates"));
    EXPECT_TRUE(resource_cache::is_scope(std::string(64, 'a')));
    // Together with the accepted 64-letter name above, the 65-letter one fixes the length limit
    // from both sides. Upper case, underscore, dot and slash are each refused on their own.
    for (const std::string& bad : std::vector<std::string>{"", "Templates", "a_b", "a.b", "a/b", std::string(65, 'a')})
        EXPECT_FALSE(resource_cache::is_scope(bad)) << bad;
    // SHA-256 of "abc".
    EXPECT_EQ(resource_cache::entry_path("/c", "s", resource_cache::Side::data, "abc"),
              std::filesystem::path("/c/s/data/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // A scope that is_scope refuses yields no path at all, so a/b cannot turn into a nested
    // folder.
    EXPECT_FALSE(resource_cache::entry_path("/c", "a/b", resource_cache::Side::files, "abc"));
}

// Only globally routable addresses pass: every block of the IANA special-purpose registries that
// is not globally reachable is refused, and an IPv6 form that carries an IPv4 address (mapped,
// compatible, translated, NAT64, 6to4) is judged by that address, so 169.254.169.254 cannot be
// reached as 64:ff9b::a9fe:a9fe.
TEST(ResourceCacheAddress, OnlyGloballyRoutableAddressesPass) {
    struct AddressCase {
        const char* address;
        // The expected answer with the second argument left at its default, under which loopback
        // is refused.
        bool is_public;
        const char* why;
    };
    const AddressCase cases[] = {
        // IPv4.
        {"8.8.8.8", true, "public"},
        {"1.1.1.1", true, "public"},
        {"0.0.0.0", false, "this network"},
        {"0.1.2.3", false, "this network"},
        {"10.1.2.3", false, "private"},
        {"100.63.255.255", true, "below shared space"},
        {"100.64.0.1", false, "shared address space (carrier NAT, tailnets)"},
        {"100.100.100.200", false, "a cloud metadata service in shared space"},
        {"100.127.255.255", false, "shared address space"},
        {"100.128.0.0", true, "above shared space"},
        {"127.0.0.1", false, "loopback"},
        {"127.8.9.10", false, "loopback"},
        {"169.254.169.254", false, "link-local (metadata)"},
        {"172.15.0.1", true, "below private"},
        {"172.16.0.1", false, "private"},
        {"172.31.255.255", false, "private"},
        {"172.32.0.1", true, "above private"},
        {"192.0.0.1", false, "IETF protocol assignments"},
        {"192.0.0.9", true, "PCP anycast, globally reachable"},
        {"192.0.0.10", true, "TURN anycast, globally reachable"},
        {"192.0.0.170", false, "NAT64 discovery"},
        {"192.0.2.1", false, "documentation"},
        {"192.31.196.1", true, "AS112, globally reachable"},
        {"192.88.99.1", false, "deprecated 6to4 relay anycast"},
        {"192.168.1.1", false, "private"},
        {"192.169.0.1", true, "above private"},
        {"198.17.255.255", true, "below benchmarking"},
        {"198.18.0.1", false, "benchmarking"},
        {"198.19.255.255", false, "benchmarking"},
        {"198.20.0.0", true, "above benchmarking"},
        {"198.51.100.7", false, "documentation"},
        {"203.0.113.7", false, "documentation"},
        {"224.0.0.1", false, "multicast"},
        {"239.255.255.250", false, "multicast"},
        {"240.0.0.1", false, "reserved"},
        {"255.255.255.255", false, "broadcast"},
        // IPv6.
        {"2606:4700:4700::1111", true, "public"},
        {"2620:4f:8000::1", true, "AS112 direct delegation"},
        {"::1", false, "loopback"},
        {"::", false, "unspecified"},
        {"fe80::1", false, "link-local"},
        {"febf::1", false, "link-local"},
        {"fec0::1", false, "site-local"},
        {"fc00::1", false, "unique-local"},
        {"fdff::1", false, "unique-local"},
        {"ff02::1", false, "multicast"},
        {"ff0e::1", false, "global multicast"},
        {"100::1", false, "discard-only"},
        {"2001:db8::1", false, "documentation"},
        {"3fff::1", false, "documentation"},
        {"2001::1", false, "Teredo"},
        {"2001:2::1", false, "benchmarking"},
        {"2001:10::1", false, "deprecated ORCHID"},
        {"2001:1::1", true, "PCP anycast"},
        {"2001:20::1", true, "ORCHIDv2"},
        {"5f00::1", false, "SRv6"},
        {"4000::1", false, "outside the global unicast space"},
        {"64:ff9b:1::a9fe:a9fe", false, "local-use translation"},
        // IPv6 forms carrying an IPv4 address.
        {"::ffff:8.8.8.8", true, "mapped public"},
        {"::ffff:127.0.0.1", false, "mapped loopback"},
        {"::ffff:10.0.0.1", false, "mapped private"},
        {"::ffff:100.100.100.200", false, "mapped shared space"},
        {"::8.8.8.8", true, "compatible public"},
        {"::a9fe:a9fe", false, "compatible link-local"},
        {"::127.0.0.1", false, "compatible loopback"},
        {"::ffff:0:a9fe:a9fe", false, "translated link-local"},
        {"64:ff9b::808:808", true, "NAT64 of a public address"},
        {"64:ff9b::a9fe:a9fe", false, "NAT64 of the metadata address"},
        {"64:ff9b::a00:5", false, "NAT64 of a private address"},
        {"64:ff9b::7f00:1", false, "NAT64 of loopback"},
        {"2002:808:808::1", true, "6to4 of a public address"},
        {"2002:a9fe:a9fe::1", false, "6to4 of the metadata address"},
        {"2002:c0a8:101::1", false, "6to4 of a private address"},
        // Not a numeric address.
        {"not an address", false, "text"},
        {"", false, "empty"},
        {"example.com", false, "a name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " (" + c.why + ")");
        EXPECT_EQ(resource_cache::is_public_address(c.address), c.is_public);
    }
    // The test setting admits loopback, as the system reaches it, and nothing else.
    for (const char* address : {"127.0.0.1", "::1", "::ffff:127.0.0.1"})
        EXPECT_TRUE(resource_cache::is_public_address(address, true)) << address;
    for (const char* address : {"10.1.2.3", "fe80::1", "0.0.0.0", "64:ff9b::7f00:1", "::127.0.0.1", "100.64.0.1"})
        EXPECT_FALSE(resource_cache::is_public_address(address, true)) << address;
}

}  // namespace url_test
}  // namespace
