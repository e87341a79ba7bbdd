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

struct HrefCase {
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

TEST(ResourceCacheUrl, WritesBackWhatTheWebViewWrites) {
    for (const auto& c : HREF_CASES) {
        const auto url = resource_cache::parse_https_url(c.input);
        if (!c.href) {
            EXPECT_FALSE(url) << c.input << " gave " << url->href;
            continue;
        }
        ASSERT_TRUE(url) << c.input;
        EXPECT_EQ(url->href, c.href) << c.input;
    }
}

// The fragment belongs to the key but is never sent.
TEST(ResourceCacheUrl, RequestsWithoutTheFragment) {
    const auto url = resource_cache::parse_https_url("https://a.com/p.png?x#part");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href, "https://a.com/p.png?x#part");
    EXPECT_EQ(url->request, "https://a.com/p.png?x");
}

TEST(ResourceCacheUrl, ImageTypes) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"Image/PNG; charset=utf-8", "image/png"}, {" image/jpeg ", "image/jpeg"}, {"image/gif", "image/gif"},
        {"image/webp", "image/webp"},              {"IMAGE/AVIF", "image/avif"},    {"image/svg+xml", std::nullopt},
        {"image/x-icon", std::nullopt},            {"", std::nullopt},             {"text/plain", std::nullopt},
    };
    for (const auto& [header, type] : cases) EXPECT_EQ(resource_cache::image_type(header), type) << header;
}

TEST(ResourceCacheUrl, ScopesAndEntryPaths) {
    EXPECT_TRUE(resource_cache::is_scope("templates"));
    EXPECT_TRUE(resource_cache::is_scope(std::string(64, 'a')));
    for (const std::string& bad : std::vector<std::string>{"", "Templates", "a_b", "a.b", "a/b", std::string(65, 'a')})
        EXPECT_FALSE(resource_cache::is_scope(bad)) << bad;
    // SHA-256 of "abc".
    EXPECT_EQ(resource_cache::entry_path("/c", "s", resource_cache::Side::data, "abc"),
              std::filesystem::path("/c/s/data/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    EXPECT_FALSE(resource_cache::entry_path("/c", "a/b", resource_cache::Side::files, "abc"));
}

TEST(ResourceCacheAddress, RefusesEveryNonPublicAddress) {
    for (const char* address : {"127.0.0.1", "127.8.9.10", "::1", "10.1.2.3", "172.16.0.1", "172.31.255.255",
                                "192.168.1.1", "169.254.1.1", "fe80::1", "febf::1", "fc00::1", "fdff::1",
                                "::ffff:127.0.0.1", "::ffff:10.0.0.1", "0.0.0.0", "::", "not an address", ""})
        EXPECT_FALSE(resource_cache::is_public_address(address)) << address;
    for (const char* address : {"8.8.8.8", "172.32.0.1", "172.15.0.1", "192.169.0.1", "2001:db8::1", "fec0::1",
                                "::ffff:8.8.8.8"})
        EXPECT_TRUE(resource_cache::is_public_address(address)) << address;
    // The test setting admits loopback and nothing else.
    for (const char* address : {"127.0.0.1", "::1", "::ffff:127.0.0.1"})
        EXPECT_TRUE(resource_cache::is_public_address(address, true)) << address;
    for (const char* address : {"10.1.2.3", "fe80::1", "0.0.0.0"})
        EXPECT_FALSE(resource_cache::is_public_address(address, true)) << address;
}

}  // namespace url_test
}  // namespace
