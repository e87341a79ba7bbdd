// The embedded web UI: the files and hashes the build embedded, the decoder's failures, and the
// app origin's serving rule, both directly and through the platform's scheme fetch.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "../../tools/assetgen/html_scripts.h"
#include "assets/assets.h"
#include "config/config.h"
#include "platform/calls.h"
#include "process/process.h"
#include "support/build_paths.h"
#include "support/forged_value.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using assets::Bytes;

// The expected contents come from the source tree, not from the embedded copy, so the tests
// compare two independent readings of the same files.
const fs::path UI = testing_support::source_dir() / "ui";

// Binary mode keeps line endings and the picture's bytes as they are on disk. A file that cannot
// be opened gives empty Bytes rather than an error.
Bytes read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Every file below ui/, by key.
std::map<std::string, Bytes> ui_files() {
    // The map keeps its keys in byte order, and the test of the embedded keys relies on that when
    // it compares them with the store's own iteration order.
    std::map<std::string, Bytes> files;
    for (const auto& item : fs::recursive_directory_iterator(UI))
        if (item.is_regular_file())
            files["/" + item.path().lexically_relative(UI).generic_string()] = read_bytes(item.path());
    return files;
}

// "'sha256-" + `openssl dgst -sha256 -binary | base64` + "'", with the real commands.
std::string openssl_hash_source(const std::string& bytes) {
    // The digest is asked for as 32 raw bytes, because a Content-Security-Policy hash is the
    // base64 of the digest itself and not of its hex form.
    auto digest = process::run({.argv = {"openssl", "dgst", "-sha256", "-binary"}},
                               std::chrono::seconds(30), bytes);
    // EXPECT is used because ASSERT cannot return from a function that has a result. If a command
    // fails, the test is already marked as failed and an empty string is carried on, so no failed
    // result is dereferenced.
    EXPECT_TRUE(digest.ok() && digest->status.success());
    // With -w0 the base64 output has no line breaks and no final newline, so it can be put between
    // the quotes untrimmed.
    auto encoded = process::run({.argv = {"base64", "-w0"}}, std::chrono::seconds(30),
                                digest.ok() ? digest->out : std::string());
    EXPECT_TRUE(encoded.ok() && encoded->status.success());
    return "'sha256-" + (encoded.ok() ? encoded->out : std::string()) + "'";
}

// Finds the stored brotli bytes by walking the whole table, since Store::get hands out
// decompressed data. The span is borrowed from the store's data, and an unknown key gives an empty
// one.
std::span<const std::uint8_t> compressed_of(const assets::Store& store, std::string_view key) {
    std::span<const std::uint8_t> found;
    store.iterate([&](std::string_view k, std::span<const std::uint8_t> data) {
        if (k == key) found = data;
    });
    return found;
}

// A missing header and an empty one both come back as an empty string, which is enough for the
// tests that expect no policy at all.
std::string header(const platform::SchemeResponse& r, const std::string& name) {
    auto it = r.headers.find(name);
    return it == r.headers.end() ? std::string() : it->second;
}

std::string joined(const std::vector<std::string_view>& words) {
    std::string out;
    for (auto w : words) out += (out.empty() ? "" : " ") + std::string(w);
    return out;
}

// ---- What the build embedded ----

TEST(EmbeddedAssets, EveryUiFileComesBackByteForByte) {
    const auto files = ui_files();
    const auto store = assets::embedded();
    ASSERT_FALSE(files.empty());

    // The keys are compared as ordered lists, so this catches a missing file, a surplus entry and
    // a table out of byte order alike.
    std::vector<std::string> keys;
    store.iterate([&](std::string_view key, std::span<const std::uint8_t>) { keys.emplace_back(key); });
    std::vector<std::string> expected_keys;
    for (const auto& [key, bytes] : files) expected_keys.push_back(key);
    EXPECT_EQ(keys, expected_keys);

    for (const auto& [key, bytes] : files) {
        auto got = store.get(key);
        // Stops here on a missing key, because the next line dereferences the optional.
        ASSERT_TRUE(got.has_value()) << key;
        EXPECT_TRUE(*got == bytes) << key;
    }
    // The picture does not shrink under brotli (stored longer than it is) and spans several
    // decoder buffers; it still comes back whole.
    const auto logo = files.at("/assets/logo-abc123.png");
    EXPECT_GT(logo.size(), 8192u);
    EXPECT_GT(compressed_of(store, "/assets/logo-abc123.png").size(), logo.size());
    EXPECT_FALSE(store.get("/no-such-file.js").has_value());
    EXPECT_FALSE(store.get("index.html").has_value()) << "keys start with /";
}

TEST(EmbeddedAssets, ScriptHashesAreOpensslDigestsOfEveryScript) {
    std::vector<std::string> expected;
    for (const auto& [key, bytes] : ui_files())
        if (key.ends_with(".js") || key.ends_with(".mjs"))
            expected.push_back(openssl_hash_source(text(bytes)));
    // The digests were gathered in file name order, while script_hashes gives them sorted by their
    // own text.
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(expected.size(), 4u);  // the three entry scripts and our ipc script

    // A key that is not a page gets the script hashes alone, sorted.
    const auto got = assets::embedded().script_hashes("/assets/main-abc123.js");
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), expected);
    // The length is fixed: 8 characters for the opening quote and sha256-, 44 for the base64 of 32
    // bytes, and 1 for the closing quote, which makes 53.
    for (const auto& h : got) EXPECT_EQ(h.size(), 53u) << h;
}

TEST(EmbeddedAssets, PagesAddTheirInlineScriptHashesInDocumentOrder) {
    const auto store = assets::embedded();
    // A key that is no page yields the hashes shared by the whole UI, the prefix that each page's
    // list is expected to start with.
    const auto global = store.script_hashes("/not-a-page");
    const std::map<std::string, std::size_t> inline_counts = {
        {"/index.html", 2}, {"/settings.html", 1}, {"/whats-new.html", 1}};
    std::string theme_hash;
    for (const auto& [page, count] : inline_counts) {
        // The placeholder pages write their inline scripts as bare <script> elements.
        const std::string html = text(read_bytes(UI / page.substr(1)));
        std::vector<std::string> expected(global.begin(), global.end());
        for (std::size_t at = html.find("<script>"); at != std::string::npos;
             at = html.find("<script>", at + 1)) {
            // Skips the 8 characters of the opening tag, so the hash covers just the text between
            // the tags, as a browser computes it.
            const std::size_t start = at + 8;
            expected.push_back(openssl_hash_source(html.substr(start, html.find("</script>", start) - start)));
        }
        // The count guards against a scan that found too little. Since each count is at least 1,
        // it also makes the index global.size() below valid.
        ASSERT_EQ(expected.size(), global.size() + count) << page;
        const auto got = store.script_hashes(page);
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), expected) << page;
        // The pre-paint theme script comes first and is the same text in all three pages.
        if (theme_hash.empty()) theme_hash = expected[global.size()];
        EXPECT_EQ(expected[global.size()], theme_hash) << page;
    }
}

// ---- The decoder ----

TEST(Decompress, CorruptTruncatedOrTrailingDataFails) {
    // The one valid stream is shown to decode first, so the failures that follow come from the
    // damage done to it and not from the starting bytes.
    const auto store = assets::embedded();
    const auto good = compressed_of(store, "/assets/logo-abc123.png");
    ASSERT_GT(good.size(), 2 * 4096u) << "the stream must span several input buffers";
    ASSERT_TRUE(assets::decompress(good).ok());

    const Bytes whole(good.begin(), good.end());
    // A complete stream with one byte after it must fail as well, so reaching the end of the
    // brotli data is not enough: the input has to be used up.
    Bytes trailing = whole;
    trailing.push_back(0);
    const std::string garbage = "this is not a brotli stream at all";
    const std::map<std::string, Bytes> cases = {
        {"empty", {}},
        {"garbage", Bytes(garbage.begin(), garbage.end())},
        {"truncated in its first buffer", Bytes(whole.begin(), whole.begin() + 100)},
        {"truncated in a later buffer", Bytes(whole.begin(), whole.end() - 10)},
        {"trailing byte", trailing},
    };
    for (const auto& [name, bytes] : cases) {
        auto decoded = assets::decompress(bytes);
        EXPECT_FALSE(decoded.ok()) << name;
    }
}

// A store over a table of our own: entries borrowed from the embedded store under new keys, and
// one corrupt entry.
class TableStore : public ::testing::Test {
protected:
    // The spans are borrowed: the good ones from embedded_, the broken one from corrupt_. Both
    // members are declared before table_ and so outlive it.
    void SetUp() override {
        const auto index = compressed_of(embedded_, "/index.html");
        const auto settings = compressed_of(embedded_, "/settings.html");
        const auto css = compressed_of(embedded_, "/assets/index-abc123.css");
        // The index page has to stay first, because two tests damage it through entries[0]. The
        // last css key holds the replacement character U+FFFD, which is what an invalid byte in a
        // request path decodes to.
        table_.entries = {
            {"/index.html", index},
            {"/docs/index.html", settings},
            {"/a b.css", css},
            {"/caf\xC3\xA9/\xEF\xBF\xBD.css", css},
            {"/broken.js", std::span<const std::uint8_t>(corrupt_)},
        };
        table_.script_hashes = {"'sha256-AAAA'"};
        table_.pages = {{"/index.html", {"'sha256-BBBB'"}}};
    }

    // Builds a store from table_ as it is at the time of the call; tests that alter the table call
    // this again afterwards.
    assets::Store store() const { return assets::Store(table_); }

    assets::Store embedded_ = assets::embedded();
    Bytes corrupt_ = Bytes(64, 0xFF);
    assets::Table table_;
};

// A damaged entry is logged and then treated as absent, so a request for it takes the ordinary
// fallback to the index page with status 200. The 404 appears once the index page is damaged too
// and the fallback has nothing left.
TEST_F(TableStore, ACorruptEntryCountsAsMissing) {
    testing_support::LogCapture log;
    const auto s = store();
    EXPECT_FALSE(s.get("/broken.js").has_value());
    EXPECT_TRUE(log.contains("asset /broken.js does not decompress"));
    // Served, it falls back like a missing file.
    const auto r = assets::serve(s, "/broken.js", config::CONTENT_SECURITY_POLICY);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == *s.get("/index.html"));

    // With index.html itself corrupt, nothing is left to serve.
    table_.entries[0].compressed = std::span<const std::uint8_t>(corrupt_);
    const auto none = assets::serve(store(), "/", config::CONTENT_SECURITY_POLICY);
    EXPECT_EQ(none.status, 404);
    EXPECT_TRUE(log.contains("asset not found: index.html"));
}

// The order tried is the path itself, then the path with .html, then with /index.html, then
// index.html. For /docs the first two are not in the table and the third is, so the settings text
// stored under /docs/index.html comes back. The log shows names without their leading slash.
TEST_F(TableStore, PathsAreDecodedAndFallBackInOrder) {
    testing_support::LogCapture log;
    const auto s = store();
    const std::string settings_html = text(*embedded_.get("/settings.html"));
    const std::string index_html = text(*embedded_.get("/index.html"));
    const std::string css = text(*embedded_.get("/assets/index-abc123.css"));
    struct Case {
        std::string path, body;
    };
    const Case cases[] = {
        {"/docs", settings_html},        // "/index.html" added
        {"/docs/", settings_html},       // trailing "/" removed first
        {"/a%20b.css", css},             // percent-decoded
        {"/caf%C3%A9/%FF.css", css},     // invalid UTF-8 replaced
        {"/a b.css", css},
        {"/a%2", index_html},            // an incomplete escape stays as it is
        {"/docs/other", index_html},
    };
    for (const auto& c : cases) {
        const auto r = assets::serve(s, c.path, config::CONTENT_SECURITY_POLICY);
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(text(r.body), c.body) << c.path;
    }
    EXPECT_TRUE(log.contains("asset docs not found; trying docs.html"));
    EXPECT_TRUE(log.contains("asset docs not found; trying docs/index.html"));
    EXPECT_TRUE(log.contains("asset docs/other not found; trying index.html"));
    // Fallbacks are ordinary for page addresses without an extension, so their lines are expected
    // at debug level.
    for (const auto& line : log.lines()) {
        if (line.message.find("trying") != std::string::npos) {
            EXPECT_EQ(line.level, logging::Level::debug);
        }
    }
}

// ---- Serving the embedded UI ----

// A page can ask for any path: the fallback lines show the decoded path as a safe value, so an
// encoded line break cannot start a line of its own.
TEST_F(TableStore, ARequestedPathReachesTheLogAsASafeValue) {
    using testing_support::FORGED;
    std::string encoded = "/";
    // Just the line break is percent-encoded; the other characters are sent as they stand. The
    // line break therefore appears only once the path has been decoded, which is the form that
    // gets logged.
    for (const char ch : FORGED) encoded += ch == '\n' ? std::string("%0A") : std::string(1, ch);
    testing_support::LogCapture log;
    const auto r = assets::serve(store(), encoded, config::CONTENT_SECURITY_POLICY);
    EXPECT_EQ(r.status, 200);
    const auto tried = testing_support::messages_starting(log, "asset ");
    const std::string shown = logging::outside_value(FORGED);
    // Compares the complete list, so the order of the attempts is fixed as well as their text. The
    // suffix is added before the value is made safe, so the whole candidate name passes through
    // outside_value.
    EXPECT_EQ(tried, (std::vector<std::string>{
                         "asset " + shown + " not found; trying " + logging::outside_value(FORGED + ".html"),
                         "asset " + shown + " not found; trying " + logging::outside_value(FORGED + "/index.html"),
                         "asset " + shown + " not found; trying index.html"}));
    for (const auto& m : tried) EXPECT_TRUE(testing_support::shows_forged_safely(m));

    // With the index page damaged the last fallback fails too, which leads to the not-found line,
    // the other place where the requested path is logged.
    table_.entries[0].compressed = std::span<const std::uint8_t>(corrupt_);
    testing_support::LogCapture none;
    EXPECT_EQ(assets::serve(store(), encoded, config::CONTENT_SECURITY_POLICY).status, 404);
    const auto missing = testing_support::messages_starting(none, "asset not found: ");
    ASSERT_EQ(missing.size(), 1u) << ::testing::PrintToString(none.messages());
    EXPECT_EQ(missing[0], "asset not found: " + shown);
}

// The key of a row gives both the expected body and the page whose hashes go into the policy. The
// content type follows the file that is served, not the path asked for: /no/such/script.js falls
// back to the index page and is answered as text/html.
TEST(ServeEmbedded, PagesFallbacksAndPlainFiles) {
    const auto store = assets::embedded();
    const auto files = ui_files();
    struct Case {
        std::string path, key, type;
    };
    const Case cases[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/settings", "/settings.html", "text/html"},
        {"/settings/", "/settings.html", "text/html"},
        {"/%73ettings", "/settings.html", "text/html"},
        {"/whats-new", "/whats-new.html", "text/html"},
        {"/no-such-page", "/index.html", "text/html"},
        {"/no/such/script.js", "/index.html", "text/html"},
        {"/assets", "/index.html", "text/html"},
        {"/assets/main-abc123.js", "/assets/main-abc123.js", "text/javascript"},
        {"/assets/main%2Dabc123.js", "/assets/main-abc123.js", "text/javascript"},
        {"/assets/index-abc123.css", "/assets/index-abc123.css", "text/css"},
        {"/assets/logo-abc123.png", "/assets/logo-abc123.png", "image/png"},
    };
    for (const auto& c : cases) {
        const auto r = assets::serve(store, c.path, config::CONTENT_SECURITY_POLICY);
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_TRUE(r.body == files.at(c.key)) << c.path;
        EXPECT_EQ(header(r, "Content-Type"), c.type) << c.path;
        const std::string csp = header(r, "Content-Security-Policy");
        if (c.key.ends_with(".html")) {
            EXPECT_EQ(csp, assets::page_policy(config::CONTENT_SECURITY_POLICY, store.script_hashes(c.key)))
                << c.path;
        } else {
            // Files that are not pages carry no policy header.
            EXPECT_TRUE(csp.empty()) << c.path;
        }
    }
}

TEST(ServeEmbedded, TheIndexPolicyListsEveryScriptHashAndItsInlineScripts) {
    const auto store = assets::embedded();
    const auto r = assets::serve(store, "/", config::CONTENT_SECURITY_POLICY);
    const auto hashes = store.script_hashes("/index.html");
    ASSERT_EQ(hashes.size(), 4u + 2u);  // four scripts (the entry scripts and our ipc script), two inline

    std::string expected(config::CONTENT_SECURITY_POLICY);
    const std::string directive = "script-src 'self' blob:";
    // Inserts the hashes right after the directive's existing sources. If the configured policy
    // lacked this text, find would give npos and replace would throw, so the test could not pass
    // by comparing two unchanged policies.
    expected.replace(expected.find(directive), directive.size(), directive + " " + joined(hashes));
    EXPECT_EQ(header(r, "Content-Security-Policy"), expected);
}

// A missing 'self' is added before the hashes and an existing one is not repeated. A policy
// without script-src gets the directive appended at its end, and the directives around it keep
// their place and text.
TEST(PagePolicy, ScriptSrcGetsSelfThenTheHashes) {
    const std::vector<std::string_view> hashes = {"'sha256-A='", "'sha256-B='"};
    struct Case {
        std::string policy, expected;
    };
    const Case cases[] = {
        {"default-src 'self'; script-src blob:; img-src data:",
         "default-src 'self'; script-src blob: 'self' 'sha256-A=' 'sha256-B='; img-src data:"},
        {"script-src 'self'", "script-src 'self' 'sha256-A=' 'sha256-B='"},
        {"default-src 'self'", "default-src 'self'; script-src 'self' 'sha256-A=' 'sha256-B='"},
    };
    for (const auto& c : cases) EXPECT_EQ(assets::page_policy(c.policy, hashes), c.expected) << c.policy;
    // With no hashes to add, the policy comes back unchanged.
    EXPECT_EQ(assets::page_policy(config::CONTENT_SECURITY_POLICY, {}), config::CONTENT_SECURITY_POLICY);
}

// ---- Through the platform's scheme fetch ----

platform::SchemeResponse fetch_and_wait(const std::string& url) {
    // The callback shares ownership of the promise, so an answer that arrives after the wait below
    // has given up still finds a live object to write to.
    auto got = std::make_shared<std::promise<platform::SchemeResponse>>();
    auto answer = got->get_future();
    platform::SchemeRequest request;
    request.url = url;
    platform::fetch(request, platform::SchemeResponder(
                                 [got](platform::SchemeResponse r) { got->set_value(std::move(r)); }));
    // Without a time limit, a request that is not answered would block the test run for good in
    // get().
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        throw std::runtime_error("no answer for " + url);
    return answer.get();
}

TEST(AppScheme, ServesTheEmbeddedUiOnLocalhostOnly) {
    assets::register_app_scheme();
    const auto files = ui_files();
    const auto store = assets::embedded();

    const auto index = fetch_and_wait("tolvane://localhost/");
    EXPECT_EQ(index.status, 200);
    EXPECT_TRUE(index.body == files.at("/index.html"));
    EXPECT_EQ(header(index, "Content-Security-Policy"),
              assets::page_policy(config::CONTENT_SECURITY_POLICY, store.script_hashes("/index.html")));

    // The query and the fragment are no part of the asset path, so this finds the same page as
    // /settings.
    const auto settings = fetch_and_wait("tolvane://localhost/settings?tab=general#top");
    EXPECT_EQ(settings.status, 200);
    EXPECT_TRUE(settings.body == files.at("/settings.html"));

    // The host is matched without regard to case, while the path keeps its own.
    const auto script = fetch_and_wait("tolvane://LOCALHOST/assets/whatsnew-abc123.js");
    EXPECT_EQ(script.status, 200);
    EXPECT_TRUE(script.body == files.at("/assets/whatsnew-abc123.js"));

    // On localhost an unknown path falls back to the index page; a foreign host gets 404 even for
    // the root, so the host is checked ahead of that fallback. The second address shows that a
    // host merely beginning with localhost does not match.
    EXPECT_EQ(fetch_and_wait("tolvane://evil.example/").status, 404);
    EXPECT_EQ(fetch_and_wait("tolvane://localhost.evil/index.html").status, 404);
    // Puts a null handler in place of the one registered above, so the app's handler is not left
    // behind for tests that run later in the process.
    platform::register_scheme("tolvane", nullptr);
}

// ---- The generator's inline-script scan ----

TEST(InlineScripts, FindsOnlyScriptElementsWithTextAndNoSource) {
    // The scan has to see the same scripts as a browser, or the hashes would not match. Tags
    // inside comments, quoted attributes, style and title are plain text, data-src is not src, and
    // a script runs on past </b and </scripts> to its real end tag. Line endings become a single
    // \n, because a browser hashes the text after that change. An unclosed script reaches to the
    // end of the page.
    struct Case {
        std::string html;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"<head><script>a()</script><script>b()</script></head>", {"a()", "b()"}},
        {"<SCRIPT type=\"module\">up()</Script >", {"up()"}},
        {"<script src=\"/x.js\"></script><script src=/y.js>ignored()</script>", {}},
        {"<script></script><script>\n</script>", {"\n"}},
        {"<!-- <script>commented()</script> --><script>live()</script>", {"live()"}},
        {"<div title=\"<script>attr()</script>\"></div>", {}},
        {"<div data-x='>'><script data-src=\"x\">kept()</script></div>", {"kept()"}},
        {"<style><script>css()</script></style><title><script>t()</script></title>", {}},
        {"<script>if (a </b) x('</scripts>')</script>", {"if (a </b) x('</scripts>')"}},
        {"<script>one\r\ntwo\rthree</script>", {"one\ntwo\nthree"}},
        {"<scripts>no()</scripts>", {}},
        {"<script>never closed", {"never closed"}},
    };
    for (const auto& c : cases) EXPECT_EQ(assetgen::inline_scripts(c.html), c.expected) << c.html;
}

}  // namespace
