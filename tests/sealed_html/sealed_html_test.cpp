// Sealed documents: registration through the dispatcher, serving through the scheme handler, the
// count and byte eviction, the too-large refusal (also over the command bridge) and release.
#include "sealed_html/sealed_html.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/client.h"
#include "commands/commands.h"
#include "lib/managed.h"
#include "sealed_html/commands.h"
#include "support/command_call.h"
#include "support/log_capture.h"
#include "support/loop_thread.h"
#include "support/temp_home.h"

namespace {
namespace sealed_html_test {

using nlohmann::json;
using testing_support::call_command;

// The end of the 404 page, kept apart so that a test can compare either the whole page or just its
// tail.
const std::string GONE_TAIL =
    "<p>This preview is no longer available.</p><p style=\"color:#64748b\">tolvanesealed 404</p>";

// A plain copy of the response, with the body bytes turned into a string so that they compare
// directly with literals.
struct Served {
    int status = 0;
    platform::Headers headers;
    std::string body;
};

// One request through the handler as the platform hands it over, waiting for its answer.
Served serve(const std::string& url) {
    // The promise is held through a shared pointer because a promise cannot be copied, and because
    // the callback can then set it without being a mutable lambda.
    auto answer = std::make_shared<std::promise<platform::SchemeResponse>>();
    platform::SchemeRequest request;
    request.url = url;
    sealed_html::handle_request(request, platform::SchemeResponder([answer](platform::SchemeResponse r) {
                                    answer->set_value(std::move(r));
                                }));
    // Blocks until the responder is called, with no time limit. This function holds the promise
    // too, so a responder dropped without an answer would leave the wait hanging instead of
    // raising a broken promise.
    auto response = answer->get_future().get();
    return {response.status, response.headers, std::string(response.body.begin(), response.body.end())};
}

// Gives each test a fresh document store, published as managed state. The scheme handler is called
// without a store argument, so this is what links a registration to a later request.
class SealedHtml : public ::testing::Test {
protected:
    void SetUp() override {
        tolvane::managed::manage(store);
        sealed_html::register_commands(commands);
    }
    // Managed state outlives the fixture object, so it is cleared here to keep one test's
    // documents out of the next.
    void TearDown() override { tolvane::managed::clear(); }

    // Registers a document and returns the command's answer, which holds its url and token. It
    // uses EXPECT because ASSERT cannot be used in a function that returns a value; after a
    // failure the caller still receives the error value.
    json register_ok(const std::string& html) {
        auto answer = call_command(commands, "register_sealed_html", {{"html", html}});
        EXPECT_TRUE(answer.ok) << answer.value.dump();
        return answer.value;
    }

    // Shared with the managed state, so a test can inspect the same store that the commands fill.
    std::shared_ptr<sealed_html::SealedDocuments> store = std::make_shared<sealed_html::SealedDocuments>();
    tolvane::Commands commands;
};

TEST_F(SealedHtml, ARegistrationIsServedUntilReleasedAndEveryMissIsTheSame404Page) {
    // Capturing must begin before the registration, whose log line is checked below.
    testing_support::LogCapture log;
    const auto first = testing_support::dispatch_call(commands, [] {
        platform::Call call;
        call.name = "register_sealed_html";
        call.window = "main";
        call.args = json{{"html", "<p>héllo</p>"}};
        return call;
    }());
    ASSERT_TRUE(first.ok);
    const std::string token = first.value["token"];
    // The token has the form of a lower-case version 4 UUID: the third group starts with 4 and the
    // fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << token;
    // Keys in the order the UI reads them.
    EXPECT_EQ(first.value.dump(), "{\"url\":\"tolvanesealed://localhost/" + token + "\",\"token\":\"" + token + "\"}");
    // The size is in bytes, not characters: é takes two in UTF-8, so 3 + 6 + 4 gives 13.
    EXPECT_TRUE(log.contains("sealed_html: registered 13 bytes at tolvanesealed://localhost/" + token));

    // The repeated URL shows that serving does not use up the document. The third form shows that
    // an extra slash and a query string do not affect the lookup.
    for (const std::string& url : {"tolvanesealed://localhost/" + token, "tolvanesealed://localhost/" + token,
                                   "tolvanesealed://localhost//" + token + "?v=2"}) {
        SCOPED_TRACE(url);
        const Served got = serve(url);
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.body, "<p>héllo</p>");
        // The whole header map is compared, so an additional header would fail the test as well.
        EXPECT_EQ(got.headers, (platform::Headers{{"Cache-Control", "no-store"},
                                                  {"Content-Type", "text/html; charset=utf-8"}}));
    }

    std::string upper = token;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Tokens are matched by exact case, so the upper-case spelling is a miss.
    const Served other_case = serve("tolvanesealed://localhost/" + upper);
    EXPECT_EQ(other_case.status, 404);
    EXPECT_EQ(other_case.headers, (platform::Headers{{"Content-Type", "text/html; charset=utf-8"}}));
    EXPECT_EQ(other_case.body,
              "<!doctype html><meta charset=\"utf-8\"><body style=\"font:14px system-ui;padding:1rem\">" + GONE_TAIL);
    EXPECT_TRUE(log.contains("sealed_html: no document for tolvanesealed://localhost/" + upper));

    // Released twice, and a token never issued: null each time; the URL is gone.
    for (const std::string& t : {token, token, std::string("never-issued")}) {
        auto released = call_command(commands, "release_sealed_html", {{"token", t}});
        EXPECT_TRUE(released.ok);
        // Releasing an unknown token succeeds just like a real release, so a caller may release
        // twice without handling an error.
        EXPECT_EQ(released.value, nullptr);
    }
    EXPECT_EQ(serve("tolvanesealed://localhost/" + token).status, 404);

    // An empty document is an empty page.
    const json empty = register_ok("");
    const Served blank = serve(empty["url"]);
    // An empty document must stay distinct from a missing one: status 200 with no body, not the
    // 404 page.
    EXPECT_EQ(blank.status, 200);
    EXPECT_EQ(blank.body, "");
}

TEST_F(SealedHtml, The65thRegistrationEvictsTheFirst) {
    std::vector<std::string> urls;
    // The default store holds 64 documents, so the last registration pushes out "doc 0" and leaves
    // 1 to 64.
    for (int i = 0; i < 65; ++i) urls.push_back(register_ok("doc " + std::to_string(i))["url"]);

    const Served first = serve(urls[0]);
    EXPECT_EQ(first.status, 404);
    // Without this check a shorter body would make the subtraction below wrap around, and substr
    // would throw.
    ASSERT_GE(first.body.size(), GONE_TAIL.size());
    EXPECT_EQ(first.body.substr(first.body.size() - GONE_TAIL.size()), GONE_TAIL);
    for (int i = 1; i < 65; ++i) {
        SCOPED_TRACE(i);
        const Served got = serve(urls[i]);
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.body, "doc " + std::to_string(i));
        EXPECT_EQ(got.headers.at("Cache-Control"), "no-store");
    }
}

TEST(SealedDocuments, ByteEvictionDropsTheOldestButNeverTheNewOne) {
    // 250 MiB documents against a 1 GiB total, scaled down to 250 and 1,024 bytes.
    sealed_html::SealedDocuments store({.documents = 64, .total_bytes = 1024});
    const auto doc = [](std::size_t n) { return std::make_shared<const std::string>(n, 'x'); };
    // Four documents make 1000 bytes, which fits in 1024. A fifth would make 1250, so dropping "a"
    // brings the total back to 1000.
    for (const char* t : {"a", "b", "c", "d"}) store.add(t, doc(250));
    EXPECT_EQ(store.held(), (std::pair<std::size_t, std::size_t>{4, 1000}));
    store.add("e", doc(250));
    EXPECT_EQ(store.get("a"), nullptr);
    EXPECT_EQ(store.held(), (std::pair<std::size_t, std::size_t>{4, 1000}));

    // One document over the whole budget empties the rest and stays.
    const auto big = doc(5000);
    store.add("big", big);
    EXPECT_EQ(store.held(), (std::pair<std::size_t, std::size_t>{1, 5000}));
    // Compares pointers, not text: the store hands back the very object it was given.
    EXPECT_EQ(store.get("big"), big);

    // A response in progress keeps its bytes after its entry is evicted.
    const sealed_html::Document held = store.get("big");
    store.add("f", doc(10));
    EXPECT_EQ(store.get("big"), nullptr);
    EXPECT_EQ(sealed_html::response_for(held).body.size(), 5000u);
}

TEST_F(SealedHtml, ADocumentOver256MiBIsRefusedWithItsSizeInMebibytes) {
    testing_support::LogCapture log;
    // Exactly 268435456 bytes is still accepted; the limit is inclusive.
    const json fits = register_ok(std::string(sealed_html::MAX_DOCUMENT_BYTES, 'a'));
    EXPECT_EQ(serve(fits["url"]).body.size(), sealed_html::MAX_DOCUMENT_BYTES);

    // One byte over the limit. The message rounds the size up to whole mebibytes, so it says 257
    // and never claims that a 256 MB file exceeds a 256 MB limit.
    const auto refused =
        call_command(commands, "register_sealed_html", {{"html", std::string(sealed_html::MAX_DOCUMENT_BYTES + 1, 'a')}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value.dump(),
              R"({"kind":"too-large","message":"File is too large to preview (257 MB, limit 256 MB) — open it in a browser instead"})");
    EXPECT_TRUE(log.contains("sealed_html: refused a 268435457 byte document"));
    // The refused document neither entered the store nor evicted the one that fits.
    EXPECT_EQ(store->held().first, 1u);

    // One mebibyte and one byte over the limit rounds up to 258.
    EXPECT_EQ(sealed_html::too_large_message(sealed_html::MAX_DOCUMENT_BYTES + 1048577),
              "File is too large to preview (258 MB, limit 256 MB) — open it in a browser instead");
}

TEST_F(SealedHtml, TheRefusalAndTheDocumentCrossTheCommandBridge) {
    testing_support::TempHome home;
    // The dispatcher gets its own command table, held by shared pointer, instead of the fixture's
    // member. Documents still land in the fixture's store through the managed state.
    auto shared = std::make_shared<tolvane::Commands>();
    sealed_html::register_commands(*shared);
    tolvane::install_dispatcher(shared);
    platform::register_scheme("tolvanesealed", sealed_html::handle_request);
    // Removes the global command handler on scope exit, including when an ASSERT returns early. It
    // is declared before the loop, server and client, so it is destroyed after them and the
    // handler stays in place while they shut down.
    struct Uninstall {
        ~Uninstall() { platform::set_command_handler(nullptr); }
    } uninstall;
    testing_support::LoopThread loop;
    ASSERT_TRUE(loop.ready());
    auto server = bridge::Server::start({});
    ASSERT_TRUE(server) << server.error();
    auto client = bridge::Client::connect((*server)->socket_path());
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE(client->attach("main"));

    auto refused = client->call("register_sealed_html", {{"html", std::string(sealed_html::MAX_DOCUMENT_BYTES + 1, '<')}});
    // Two levels of success: the outer result says that the call crossed the bridge, and the inner
    // ok is the command's own answer. A refusal is a successful call with ok false.
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(refused->value_text(),
              R"({"kind":"too-large","message":"File is too large to preview (257 MB, limit 256 MB) — open it in a browser instead"})");

    auto registered = client->call("register_sealed_html", {{"html", "<h1>sealed</h1>"}});
    ASSERT_TRUE(registered && registered->ok);
    // The URL from the command's answer is fetched as it stands, which ties the registration to
    // the scheme handler over the same connection.
    auto fetched = client->fetch(registered->value["url"]);
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(fetched->status, 200);
    EXPECT_EQ(fetched->body, "<h1>sealed</h1>");
}

}  // namespace sealed_html_test
}  // namespace
