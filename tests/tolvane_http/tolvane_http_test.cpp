// The shared client of the maker's API against the loopback fake API: error texts of unsuccessful
// answers, the short codes, what the client sends and where it refuses to go, connection reuse,
// and a client build that fails once and then succeeds.
#include "tolvane_http/tolvane_http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_api.h"
#include "support/command_call.h"
#include "support/hook_override.h"

namespace {

using testing_support::ApiAnswer;
using testing_support::FakeApi;
using testing_support::ScopedEnv;

// A fake API that the API base points at, and a fresh shared client for the test.
struct ApiFixture {
    // Declared before `base`, whose initializer calls `api.base()`. Members are destroyed in
    // reverse order, so the environment override ends before the fake API does.
    FakeApi api;
    ScopedEnv base{"TOLVANE_API_BASE", api.base()};
    // Runs after both members are set up, so the first request of a test builds a client of its
    // own rather than taking one left by an earlier test.
    ApiFixture() { tolvane_http::forget_client_for_tests(); }
    // A destructor body runs before the members are destroyed, so the client and its cached
    // connections are let go while the fake API still exists.
    ~ApiFixture() { tolvane_http::forget_client_for_tests(); }

    // Sets nothing but the URL and relies on the defaults of `http::Request` for the rest; the
    // fake API records such a request as a GET without an authorization header.
    tolvane::Result<http::Response> get(const std::string& path) {
        http::Request request;
        request.url = tolvane_http::api_url(path);
        return tolvane_http::send(request);
    }
};

// Counts pieces, not bytes: 201 pieces of a two-byte character give 402 bytes. Zero gives an empty
// string.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(TolvaneHttp, ErrorTextsOfUnsuccessfulAnswers) {
    ApiFixture f;
    // An HTML page of 300 characters once its white space is collapsed.
    const std::string words = repeat("abcd ", 54) + "!?";
    // The line breaks and the run of spaces stand between tags and at both ends, so collapsing has
    // to shrink runs inside the text as well as trim it. `words` ends in "!?" so that no space
    // comes before the closing tag.
    const std::string html = "\n<html>\n\n   <body>" + words + "</body>\r\n</html>\n";
    const std::string collapsed_html = "<html> <body>" + words + "</body> </html>";
    // 13 characters up to and including the body tag, 54 * 5 + 2 = 272 of words and 15 of closing
    // tags make 300. The length must stay above 200, or the case that cuts the text would test
    // nothing.
    ASSERT_EQ(collapsed_html.size(), 300u);
    const std::string two_hundred = repeat("x", 200);
    // One character over the limit of 200. A limit counted in bytes would already cut after 100 of
    // these.
    const std::string accented = repeat("\u00e9", 201);  // two bytes per character

    // The expected text is the short code, then a colon and the detail if one is left after
    // collapsing. In the second case `error` is a number, so the choice passes on to `message`; in
    // the blank case a string was chosen but nothing remains of it, so the code stands alone.
    const struct {
        const char* name;
        int status;
        std::string body;
        std::string content_type;
        std::string expected;
    } cases[] = {
        {"error member", 401, R"({"error":"token expired"})", "application/json", "unauthenticated: token expired"},
        {"first string member", 404, R"({"error":42,"message":"no such page"})", "application/json",
         "not_found: no such page"},
        {"detail member collapsed", 400, "{\"detail\":\"  bad\\n\\ninput  \"}", "application/json",
         "bad_request: bad input"},
        {"long HTML cut at 200 characters", 502, html, "text/html",
         "server_error: " + collapsed_html.substr(0, 200) + "\u2026"},
        {"empty body", 418, "", "text/plain", "unexpected_status: 418"},
        {"blank chosen string", 500, R"({"error":"   "})", "application/json", "server_error"},
        {"JSON array as text", 400, " [1,\n \"a\"] ", "application/json", "bad_request: [1, \"a\"]"},
        {"JSON string as text", 403, "\"oops  now\"", "application/json", "forbidden: \"oops now\""},
        {"object without the members", 413, R"({"errors":["x"]})", "application/json",
         R"(too_large: {"errors":["x"]})"},
        {"white space only", 503, " \r\n\t ", "text/plain", "server_error"},
        {"exactly 200 characters", 500, two_hundred, "text/plain", "server_error: " + two_hundred},
        {"characters, not bytes", 500, accented, "text/plain; charset=utf-8",
         "server_error: " + repeat("\u00e9", 200) + "\u2026"},
        {"declared Latin-1", 400, "caf\xE9", "text/plain; charset=ISO-8859-1", "bad_request: caf\u00e9"},
        {"bytes that are not UTF-8", 400, "bad \xFF byte", "text/plain", "bad_request: bad \uFFFD byte"},
        {"Unicode white space collapses", 400, "a\u00a0\u2003 b\u3000", "text/plain", "bad_request: a b"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A path for each case keeps the scripted answers apart.
        const std::string path = "/case/" + std::to_string(n++);
        f.api.script("GET", path, ApiAnswer{c.status, c.body, c.content_type});
        auto response = f.get(path);
        // A 4xx or 5xx answer is still a successful result of `send`; an error here means that no
        // answer was obtained at all.
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(tolvane_http::api_error(*response), c.expected);
    }
}

TEST(TolvaneHttp, LabelOfTheCallerReplacesTheCode) {
    ApiFixture f;
    f.api.script("DELETE", "/htmlshare/p1", 409, R"({"message":"already gone"})");
    f.api.script("DELETE", "/htmlshare/p2", 409, "");
    // One request object serves both calls with only its URL changed, so the DELETE method carries
    // over to the second.
    http::Request request;
    request.method = "DELETE";
    request.url = tolvane_http::api_url("/htmlshare/p1");
    auto with_detail = tolvane_http::send(request);
    request.url = tolvane_http::api_url("/htmlshare/p2");
    auto without = tolvane_http::send(request);
    ASSERT_TRUE(with_detail && without);
    EXPECT_EQ(tolvane_http::api_error_as(*with_detail, "unpublish_failed"), "unpublish_failed: already gone");
    // An empty body gives no detail, so the label stands without a colon.
    EXPECT_EQ(tolvane_http::api_error_as(*without, "unpublish_failed"), "unpublish_failed");
}

TEST(TolvaneHttp, ShortCodes) {
    // 499 and 600 lie just outside the server error range, 500 and 599 are its ends. 302 and 200
    // show that a code without a name of its own is reported by number, even when it means
    // success.
    const std::pair<int, std::string> cases[] = {
        {400, "bad_request"},  {401, "unauthenticated"}, {403, "forbidden"},
        {404, "not_found"},    {413, "too_large"},       {500, "server_error"},
        {599, "server_error"}, {499, "unexpected_status: 499"}, {600, "unexpected_status: 600"},
        {302, "unexpected_status: 302"}, {200, "unexpected_status: 200"},
    };
    for (const auto& [status, code] : cases) EXPECT_EQ(tolvane_http::status_code(status), code) << status;
}

TEST(TolvaneHttp, DetailIsNoneForBlankTexts) {
    EXPECT_EQ(tolvane_http::extract_detail(""), std::nullopt);
    EXPECT_EQ(tolvane_http::extract_detail(" \n\t"), std::nullopt);
    // In the raw string the backslashes reach the parser as JSON escapes, so the value is a
    // no-break space and a newline: blank only once decoded and only if Unicode white space
    // counts. The spaces around the object do not stop it from being read as JSON.
    EXPECT_EQ(tolvane_http::extract_detail(R"( {"message":"\u00a0\n"} )"), std::nullopt);
    // A blank `error` is chosen and stays blank: the later `message` is not looked at.
    EXPECT_EQ(tolvane_http::extract_detail(R"({"error":" ","message":"later"})"), std::nullopt);
    // `message` wins although `detail` comes first in the text: rank decides, not position.
    EXPECT_EQ(tolvane_http::extract_detail(R"({"detail":"d","message":"m"})"), "m");
}

TEST(TolvaneHttp, SendsTheCallersRequestAndNothingElse) {
    ApiFixture f;
    f.api.script("POST", "/usage/messages", 202, R"({"accepted":1})");
    http::Request request;
    request.method = "POST";
    request.url = tolvane_http::api_url("/usage/messages");
    request.headers = {{"Authorization", "Bearer tok-1"}, {"Content-Type", "application/json"}};
    request.body = R"({"entries":[]})";
    auto response = tolvane_http::send(request);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 202);
    EXPECT_EQ(response->body, R"({"accepted":1})");

    const auto seen = f.api.requests_to("POST", "/usage/messages");
    ASSERT_EQ(seen.size(), 1u);
    // The lookup uses lower case while the request was written with capitals, so the match does
    // not depend on case.
    EXPECT_EQ(seen[0].header("authorization"), "Bearer tok-1");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].body, R"({"entries":[]})");

    // No default headers: a request without a token carries none.
    f.api.script("GET", "/public", 200, "{}");
    // Goes through the same shared client as the POST above, so a token left behind by that
    // request would show up here.
    ASSERT_TRUE(f.get("/public"));
    EXPECT_EQ(f.api.requests_to("GET", "/public").at(0).header("authorization"), std::nullopt);
}

TEST(TolvaneHttp, UnscriptedPathIsRecordedAndAnswersNotFound) {
    ApiFixture f;
    auto response = f.get("/nobody/wrote/this?x=1");
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 404);
    // The answer repeats the path without its query; the query is recorded separately, as checked
    // below.
    EXPECT_EQ(response->body, R"({"error":"unscripted","method":"GET","path":"/nobody/wrote/this"})");
    EXPECT_EQ(tolvane_http::api_error(*response), "not_found: unscripted");
    const auto seen = f.api.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/nobody/wrote/this");
    EXPECT_EQ(seen[0].query, "x=1");
}

TEST(TolvaneHttp, RequestsReuseOneConnection) {
    ApiFixture f;
    f.api.script("GET", "/a", 200, "{}");
    ASSERT_TRUE(f.get("/a"));
    ASSERT_TRUE(f.get("/a"));
    ASSERT_TRUE(f.get("/a"));
    // An unchanged client port across the requests shows that they came over the same TCP
    // connection.
    const auto seen = f.api.requests_to("GET", "/a");
    // Has to stop the test on a mismatch, because the lines below index three entries.
    ASSERT_EQ(seen.size(), 3u);
    // Each request takes a handle from the shared cache and gives it back, its connection still open.
    EXPECT_EQ(seen[0].client_port, seen[1].client_port);
    EXPECT_EQ(seen[1].client_port, seen[2].client_port);
}

TEST(TolvaneHttp, FollowsTenRedirectsButNotEleven) {
    ApiFixture f;
    // Hops 0 to 10 each redirect to the next number and hop 11 answers. Starting at 1 therefore
    // takes ten redirects, starting at 0 takes eleven.
    for (int i = 0; i < 11; ++i)
        f.api.script("GET", "/hop/" + std::to_string(i),
                     ApiAnswer{302, "", "text/plain", {{"Location", "/hop/" + std::to_string(i + 1)}}});
    f.api.script("GET", "/hop/11", 200, R"({"arrived":true})");

    auto ten = f.get("/hop/1");
    ASSERT_TRUE(ten) << ten.error();
    EXPECT_EQ(ten->status, 200);
    EXPECT_EQ(ten->body, R"({"arrived":true})");

    // Going over the limit fails the call; the last 302 is not handed back as an answer.
    auto eleven = f.get("/hop/0");
    EXPECT_FALSE(eleven);
}

TEST(TolvaneHttp, GoesNowhereButHttpAndHttps) {
    ApiFixture f;
    f.api.script("GET", "/to-file", ApiAnswer{302, "", "text/plain", {{"Location", "file:///etc/hostname"}}});
    auto redirected = f.get("/to-file");
    ASSERT_FALSE(redirected);
    // The error must not repeat the target that the redirect named.
    EXPECT_EQ(redirected.error().find("/etc/hostname"), std::string::npos) << redirected.error();

    http::Request direct;
    // The scheme is refused for the first URL too, not just for a redirect target.
    direct.url = "file:///etc/hostname";
    EXPECT_FALSE(tolvane_http::send(direct));
}

TEST(TolvaneHttp, TokenIsNotPassedToAnotherHostOnRedirect) {
    FakeApi elsewhere;  // outlives the client, whose cached connection would hold its stop
    ApiFixture f;
    elsewhere.script("GET", "/landing", 200, "{}");
    f.api.script("GET", "/away", ApiAnswer{302, "", "text/plain", {{"Location", elsewhere.base() + "/landing"}}});
    http::Request request;
    request.url = tolvane_http::api_url("/away");
    request.headers = {{"Authorization", "Bearer secret-token"}};
    auto response = tolvane_http::send(request);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 200);
    const auto landed = elsewhere.requests_to("GET", "/landing");
    // Shows that the redirect was followed, so the absent header below cannot be explained by a
    // request that never arrived.
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_EQ(landed[0].header("authorization"), std::nullopt);
}

TEST(TolvaneHttp, ConcurrentRequestsShareTheConnectionCache) {
    ApiFixture f;
    f.api.script("GET", "/s", 200, R"({"n":1})");
    // Threads only count good answers, and the checks run on the main thread after the joins. The
    // counter is atomic because eight threads raise it.
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                auto r = f.get("/s");
                if (r && r->status == 200 && r->body == R"({"n":1})") ++answered;
            }
        });
    // The threads hold references to `f` and `answered`, so they must end before either is read
    // for the totals or destroyed.
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered.load(), 8 * 25);
    // The server's own count must agree: 8 * 25 = 200 requests, none lost or sent twice.
    EXPECT_EQ(f.api.requests_to("GET", "/s").size(), 8u * 25u);
}

TEST(TolvaneHttp, ConcurrentFirstUsesBuildOneClient) {
    // No request is sent here, so there is no fixture and the test clears the client itself. With
    // a client already built, the hook would not run and `builds` would stay 0.
    tolvane_http::forget_client_for_tests();
    std::atomic<int> builds{0};
    testing_support::HookOverride counting(tolvane_http::make_connections, [&] {
        ++builds;
        return http::make_connection_cache();
    });
    // Sized before the threads start, so each writes to its own slot without a lock and no slot
    // moves.
    std::vector<std::shared_ptr<const tolvane_http::Client>> got(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] {
            auto c = tolvane_http::client();
            // A failed build leaves the slot null, which the check after the joins reports.
            if (c) got[i] = *c;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(builds.load(), 1);
    for (const auto& c : got) {
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c, got[0]);
    }
    // Drops the client built through the counting hook so that later tests do not inherit it.
    tolvane_http::forget_client_for_tests();
}

TEST(TolvaneHttp, FailedBuildFailsTheCallAndTheNextCallBuildsAgain) {
    ApiFixture f;
    f.api.script("GET", "/ok", 200, "{}");
    int builds = 0;
    {
        // The override lasts until the inner block closes; the call after it builds with the usual
        // function again. The lambda spells out its return type because `fail` alone would not
        // give it the type of the hook.
        testing_support::HookOverride failing(tolvane_http::make_connections,
                                              [&]() -> tolvane::Result<std::shared_ptr<http::ConnectionCache>> {
                                                  ++builds;
                                                  return tolvane::fail("cannot create a connection cache");
                                              });
        auto first = f.get("/ok");
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error(), "the shared HTTP client could not be built: cannot create a connection cache");
        EXPECT_FALSE(f.get("/ok"));
        EXPECT_EQ(builds, 2);  // each call tried again
        // A failed build ends the call before anything goes out.
        EXPECT_TRUE(f.api.requests().empty());
    }
    auto next = f.get("/ok");
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->status, 200);
    // Just the last call reached the server; the two failed ones were not queued or sent later.
    EXPECT_EQ(f.api.requests_to("GET", "/ok").size(), 1u);
}

TEST(TolvaneHttp, TransportFailureNamesNoPathOrQuery) {
    ApiFixture f;
    // A port nothing listens on any more.
    std::string base;
    {
        // Lives only inside these braces: its address is copied out, then its port closes, so the
        // connection attempt below fails.
        FakeApi gone;
        base = gone.base();
    }
    http::Request request;
    // Built by hand because `api_url` would lead to the running fake API of the fixture.
    request.url = base + "/usage/messages?token=secret";
    auto response = tolvane_http::send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().find("secret"), std::string::npos) << response.error();
    EXPECT_EQ(response.error().find("/usage"), std::string::npos) << response.error();
}

}  // namespace
