// The UI's API proxy against the loopback fake API (its echo and its second server on another
// port): the bearer in place of the UI's, where the token may and may not go, refused headers,
// and the answer's form.
#include "api_proxy/api_proxy.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "auth/auth_fixture.h"
#include "commands/commands.h"
#include "fakes/fake_api.h"
#include "support/command_call.h"

namespace {
namespace api_proxy_api_proxy_test {

namespace api_proxy_test {

using nlohmann::json;
using testing_support::ApiAnswer;
using testing_support::call_command;

// Members are built in order and destroyed in reverse: the fake API must be up before its base
// goes into the environment, and the variable is restored before the server stops.
class ProxyTest : public auth_testing::AuthTest {
protected:
    void SetUp() override {
        AuthTest::SetUp();
        api_proxy::register_commands(commands);
    }
    // Tests that do not call this run signed out, as nothing here puts a token in the keychain for
    // them.
    void sign_in() { keep_in_keychain({access, "refresh-1", std::nullopt}); }

    // The request is passed as JSON without checks, so a test can also send the array form or a
    // malformed one.
    testing_support::CommandAnswer fetch(json req) { return call_command(commands, "tolvane_api_fetch", {{"req", req}}); }

    // The echo's JSON of an answer, which must have succeeded.
    json echoed(const testing_support::CommandAnswer& answer) {
        // ASSERT cannot be used in a function that returns a value. On a failed answer the at()
        // below throws, since the value is then an error text, and the test still fails.
        EXPECT_TRUE(answer.ok) << answer.value;
        return json::parse(answer.value.at("body").get<std::string>());
    }
    // Returns every value of the name, so a header sent twice shows up as two entries. The
    // comparison is case-sensitive and callers pass lower-case names.
    static std::vector<std::string> header_values(const json& echo, const std::string& name) {
        std::vector<std::string> values;
        for (const auto& h : echo.at("headers"))
            if (h[0] == name) values.push_back(h[1]);
        return values;
    }

    testing_support::FakeApi api;
    testing_support::ScopedEnv base{"TOLVANE_API_BASE", api.base()};
    tolvane::Commands commands;
    // Kept in the fixture so that tests can compare the bearer the server saw with the one that
    // was stored.
    std::string access = auth_testing::fresh_token();
};

// Both spellings of the UI's authorization header must go, leaving exactly one value, the stored
// token. The tab inside X-Custom passes unchanged, unlike the control characters refused further
// down.
TEST_F(ProxyTest, TheCoresBearerReplacesTheUisAndNothingIsAddedToTheRequest) {
    sign_in();
    const auto answer = fetch({{"path", "/echo/items?x=1"},
                               {"method", "POST"},
                               {"headers", {{"AUTHORIZATION", "Bearer ui-token"}, {"authorization", "x"}, {"X-Custom", "a\tb"}}},
                               {"body", "raw body"}});
    const json echo = echoed(answer);
    EXPECT_EQ(echo["method"], "POST");
    EXPECT_EQ(echo["path"], "/echo/items");
    EXPECT_EQ(echo["query"], "x=1");
    EXPECT_EQ(echo["body"], "raw body");
    EXPECT_EQ(header_values(echo, "authorization"), std::vector<std::string>{"Bearer " + access});
    EXPECT_EQ(header_values(echo, "x-custom"), std::vector<std::string>{"a\tb"});
    EXPECT_TRUE(header_values(echo, "content-type").empty()) << "the client added its own content type";
    EXPECT_TRUE(header_values(echo, "expect").empty());
    EXPECT_EQ(answer.value["status"], 200);
    EXPECT_EQ(answer.value["statusText"], "OK");

    // A content type the UI names is sent as given.
    const json typed = echoed(fetch({{"path", "/echo/t"}, {"method", "PUT"}, {"headers", {{"Content-Type", "application/json"}}}, {"body", "{}"}}));
    EXPECT_EQ(typed["method"], "PUT");
    EXPECT_EQ(header_values(typed, "content-type"), std::vector<std::string>{"application/json"});
}

// The UI's own bearer is dropped even when there is no token to put in its place. An HTTP error
// status is still a successful command; the UI reads the 401 from the answer.
TEST_F(ProxyTest, SignedOutTheRequestGoesWithoutAuthorizationAndA401IsAnAnswer) {
    api.script("GET", "/users/me", 401, R"({"error":"no token"})");
    const auto answer = fetch({{"path", "/users/me"}, {"method", "GET"}, {"headers", {{"Authorization", "Bearer ui"}}}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value["status"], 401);
    EXPECT_EQ(answer.value["statusText"], "Unauthorized");
    EXPECT_EQ(answer.value["body"], R"({"error":"no token"})");
    const auto seen = api.requests_to("GET", "/users/me");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].header("authorization"));
}

TEST_F(ProxyTest, RefusedRequestsSendNothing) {
    sign_in();
    // Header errors name the header and leave out its value. The NUL case gives its length of 3,
    // because a string made from the bare literal would end at the NUL and hold only an a.
    const struct {
        const char* name;
        json req;
        std::string error;
    } cases[] = {
        {"path without a leading slash", {{"path", "users/me"}, {"method", "GET"}}, "path must start with '/'"},
        {"empty path", {{"path", ""}, {"method", "GET"}}, "path must start with '/'"},
        {"empty method", {{"path", "/echo/a"}, {"method", ""}}, "invalid method: invalid HTTP method"},
        {"method with a blank", {{"path", "/echo/a"}, {"method", "GE T"}}, "invalid method: invalid HTTP method"},
        {"value that splits the request",
         {{"path", "/echo/a"}, {"method", "GET"}, {"headers", {{"X-Test", "ok\r\nX-Evil: 1"}}}},
         "tolvane api request failed: X-Test"},
        {"value with NUL", {{"path", "/echo/a"}, {"method", "GET"}, {"headers", {{"X-Nul", std::string("a\0b", 3)}}}},
         "tolvane api request failed: X-Nul"},
        {"value with a control", {{"path", "/echo/a"}, {"method", "GET"}, {"headers", {{"X-Bell", "a\x07"}}}},
         "tolvane api request failed: X-Bell"},
        {"name with a colon", {{"path", "/echo/a"}, {"method", "GET"}, {"headers", {{"X-A:b", "1"}}}},
         "tolvane api request failed: X-A:b"},
        {"name with a blank", {{"path", "/echo/a"}, {"method", "GET"}, {"headers", {{"X A", "1"}}}},
         "tolvane api request failed: X A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = fetch(c.req);
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, c.error);
    }
    // Checked once after the loop: one request from any of the cases would show here.
    EXPECT_TRUE(api.requests().empty());
}

// Resolved as a URL reference, a path that begins with two slashes names another host, here the
// fake's second server. Appended to the base it stays a plain path, so the first server gets it
// whole and the second gets nothing, neither request nor token.
TEST_F(ProxyTest, ThePathIsAppendedToTheBaseAndNeverResolved) {
    sign_in();
    const std::string other = "//127.0.0.1:" + std::to_string(api.signed_port()) + "/echo/x";
    const auto answer = fetch({{"path", other}, {"method", "GET"}});
    ASSERT_TRUE(answer.ok) << answer.value;
    ASSERT_EQ(api.requests().size(), 1u);
    EXPECT_EQ(api.requests()[0].path, other);
    EXPECT_TRUE(api.signed_requests().empty());
}

// The proxy follows redirects itself, so the echo comes from the final address. A different port
// is already another origin and loses the bearer; the relative Location stays on the same one and
// keeps it.
TEST_F(ProxyTest, TheBearerFollowsARedirectOnlyWithinTheApisOrigin) {
    sign_in();
    api.script("GET", "/away", ApiAnswer{302, "", "text/plain", {{"Location", api.signed_base() + "/echo/landed"}}});
    api.script("GET", "/here", ApiAnswer{302, "", "text/plain", {{"Location", "/echo/stayed"}}});

    const json away = echoed(fetch({{"path", "/away"}, {"method", "GET"}}));
    EXPECT_EQ(away["path"], "/echo/landed");
    EXPECT_TRUE(header_values(away, "authorization").empty()) << "the token went to another port";
    // Looks at the second server's own record as well, so the check does not rest on the echoed
    // body alone.
    ASSERT_EQ(api.signed_requests().size(), 1u);
    EXPECT_FALSE(api.signed_requests()[0].header("authorization"));

    const json here = echoed(fetch({{"path", "/here"}, {"method", "GET"}}));
    EXPECT_EQ(here["path"], "/echo/stayed");
    EXPECT_EQ(header_values(here, "authorization"), std::vector<std::string>{"Bearer " + access});
}

// Answer headers are an object with lower-case names and one value per name, so of two Set-Cookie
// lines the last, b=2, remains. X-Odd ends in the bytes 195 and 169, both above 126, and is left
// out. Status 599 has no standard reason, so its text is empty.
TEST_F(ProxyTest, TheAnswerKeepsStatusReasonHeadersAndBody) {
    sign_in();
    api.script("DELETE", "/gone", 204, "");
    api.script("GET", "/cookies",
               ApiAnswer{200, "ok", "text/plain", {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"X-Odd", "caf\xC3\xA9"}}});
    api.script("GET", "/odd", 599, "");

    const auto gone = fetch({{"path", "/gone"}, {"method", "DELETE"}});
    ASSERT_TRUE(gone.ok) << gone.value;
    EXPECT_EQ(gone.value["status"], 204);
    EXPECT_EQ(gone.value["statusText"], "No Content");
    EXPECT_EQ(gone.value["body"], "");
    // The answer keeps its members in this order (the test's dispatcher sorts them, so ask directly).
    const auto direct = api_proxy::tolvane_api_fetch({"/gone", "DELETE"});
    ASSERT_TRUE(direct);
    // Only the two ends of the text are compared, since the headers between them depend on the
    // server.
    EXPECT_TRUE(api_proxy::to_json(*direct).dump().starts_with(R"({"status":204,"statusText":"No Content","headers":{)"))
        << api_proxy::to_json(*direct).dump();
    EXPECT_TRUE(api_proxy::to_json(*direct).dump().ends_with(R"(},"body":""})"));

    const auto cookies = fetch({{"path", "/cookies"}, {"method", "GET"}});
    ASSERT_TRUE(cookies.ok) << cookies.value;
    EXPECT_EQ(cookies.value["headers"]["set-cookie"], "b=2");
    EXPECT_EQ(cookies.value["headers"]["content-type"], "text/plain");
    EXPECT_FALSE(cookies.value["headers"].contains("x-odd")) << "a value with bytes above 126 is left out";
    EXPECT_EQ(cookies.value["body"], "ok");

    const auto odd = fetch({{"path", "/odd"}, {"method", "GET"}});
    ASSERT_TRUE(odd.ok) << odd.value;
    EXPECT_EQ(odd.value["status"], 599);
    EXPECT_EQ(odd.value["statusText"], "");
}

// The array form fills the members by position: path, then method, with headers and body optional.
// One element leaves the method missing, and a number as a header value has the wrong type; both
// are refused.
TEST_F(ProxyTest, HeadAndTheArrayFormOfTheArgument) {
    sign_in();
    const auto head = fetch({{"path", "/echo/h"}, {"method", "HEAD"}});
    ASSERT_TRUE(head.ok) << head.value;
    EXPECT_EQ(head.value["status"], 200);
    EXPECT_EQ(head.value["body"], "");
    ASSERT_EQ(api.requests().size(), 1u);
    EXPECT_EQ(api.requests()[0].method, "HEAD");

    const json echo = echoed(fetch(json::array({"/echo/arr", "GET"})));
    EXPECT_EQ(echo["method"], "GET");
    EXPECT_EQ(echo["body"], "");

    const auto bad = fetch(json::array({"/echo/arr"}));
    ASSERT_FALSE(bad.ok);
    EXPECT_TRUE(bad.value.get<std::string>().starts_with("invalid args `req` for command `tolvane_api_fetch`")) << bad.value;
    const auto wrong_type = fetch({{"path", "/echo/a"}, {"method", "GET"}, {"headers", {{"X", 1}}}});
    ASSERT_FALSE(wrong_type.ok);
    // The two requests are the HEAD and the array GET, so neither refused argument reached the
    // server.
    EXPECT_EQ(api.requests().size(), 2u);
}

TEST_F(ProxyTest, ATransportFailureShowsNoAddress) {
    sign_in();
    // Shadows the fixture's base for this test only and points at a port where no server is
    // expected to listen, so the connection itself fails.
    testing_support::ScopedEnv closed{"TOLVANE_API_BASE", "http://127.0.0.1:1"};
    const auto answer = fetch({{"path", "/secret-path?token=abc"}, {"method", "GET"}});
    ASSERT_FALSE(answer.ok);
    // The path may carry secrets in its query, so the error text must keep its fixed prefix and
    // show no part of the requested address.
    const std::string text = answer.value.get<std::string>();
    EXPECT_TRUE(text.starts_with("tolvane api request failed: ")) << text;
    EXPECT_EQ(text.find("secret-path"), std::string::npos) << text;
}

}  // namespace api_proxy_test

}  // namespace api_proxy_api_proxy_test
}  // namespace
