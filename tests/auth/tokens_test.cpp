// Access tokens against the fake identity provider: freshness, the refresh request and its
// answers, the single-flight lookup, the sign-out after a refused refresh, and a refreshed session
// the keychain will not take.
#include "auth/tokens.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "analytics/analytics.h"
#include "auth/auth_fixture.h"
#include "auth/session_gate.h"
#include "support/analytics_recorder.h"
#include "support/command_call.h"

namespace {
namespace tokens_test {

using auth::RefreshError;
using auth::StoredSession;
using testing_support::FakeIdp;
using namespace auth_testing;
using namespace std::chrono_literals;
using nlohmann::json;

// A token is fresh when its expiry is a JSON integer greater than now + 60, so 1700000061 passes
// and 1700000060 does not. The type matters as well as the value: 1700003600.0 is refused although
// it is a whole number.
TEST(Freshness, ExpiryMustBeAnIntegerMoreThanAMinuteAway) {
    const std::int64_t now = 1'700'000'000;
    const struct {
        const char* name;
        // Held as json so that each row can put a different type into the token's claim.
        json exp;
        bool fresh;
    } cases[] = {
        {"now + 61", now + 61, true},
        {"now + 60", now + 60, false},
        {"now", now, false},
        {"past", now - 1, false},
        {"far future", std::numeric_limits<std::int64_t>::max(), true},
        {"past the signed range", std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1, false},
        {"a fraction", double(now + 3600) + 0.5, false},
        {"a whole fraction", double(now + 3600), false},
        {"a string", std::to_string(now + 3600), false},
        {"null", nullptr, false},
        {"negative", -5, false},
    };
    for (const auto& c : cases) {
        json claims = {{"exp", c.exp}};
        EXPECT_EQ(auth::access_token_is_fresh(FakeIdp::make_token(claims), now), c.fresh) << c.name;
    }
    EXPECT_FALSE(auth::access_token_is_fresh(FakeIdp::make_token(json::object()), now)) << "no exp";
    // A current time of 0 would let almost any positive expiry pass, so these two are refused
    // because the token cannot be read: one has no payload part, and the other's payload is not
    // base64.
    EXPECT_FALSE(auth::access_token_is_fresh("no-dot", 0));
    EXPECT_FALSE(auth::access_token_is_fresh("h.!!!.s", 0));
    // Against the wall clock.
    EXPECT_TRUE(auth::access_token_is_fresh(token(ACCOUNT, 3600)));
    // This token has not expired yet, but 30 seconds is inside the one-minute margin.
    EXPECT_FALSE(auth::access_token_is_fresh(token(ACCOUNT, 30)));
}

TEST(Freshness, RemainingTimeIsZeroOncePassed) {
    // A deadline one second in the past gives 0, not a negative count or one wrapped round to a
    // huge unsigned value.
    EXPECT_EQ(auth::remaining_ms(std::chrono::steady_clock::now() - 1s), 0u);
    // An hour is 3600000 ms. The clock moves on before the call reads it, so that is the upper
    // bound, and the lower one leaves 100 seconds for a slow machine.
    const auto left = auth::remaining_ms(std::chrono::steady_clock::now() + 1h);
    EXPECT_GT(left, 3'500'000u);
    EXPECT_LE(left, 3'600'000u);
}

// The fixture with the fake identity provider in place and user_01 signed in with an expired token.
class TokenLookup : public AuthTest {
protected:
    void SetUp() override {
        AuthTest::SetUp();
        idp.set_refresh_token("rt-1");
        // The claims go into the tokens the provider issues. The user id has to match the current
        // account, or a refreshed session would stay in memory and not reach the keychain.
        idp.set_claims({{"userId", ACCOUNT}, {"firstName", "Ada"}});
        keep_in_keychain(expired);
    }

    // Every token and refresh token the test saw, for the check that none reached a log line.
    void expect_no_secret_in_logs() {
        // Gathers the starting pair and the newest one. Refresh tokens from rounds in between are
        // picked up from the request bodies below, because each was sent to the provider.
        std::vector<std::string> secrets = {expired.access_token, expired.refresh_token, idp.refresh_token()};
        if (!idp.last_access_token().empty()) secrets.push_back(idp.last_access_token());
        for (const auto& body : idp.request_bodies())
            if (body.is_object()) secrets.push_back(body.value("refresh_token", ""));
        // Empty strings are skipped because find matches them at position 0, which would make each
        // line look like a leak.
        for (const auto& line : logs.messages())
            for (const auto& secret : secrets)
                if (!secret.empty()) {
                    EXPECT_EQ(line.find(secret), std::string::npos) << line;
                }
    }

    FakeIdp idp;
    // Must follow idp, whose address it reads while the members are being initialized.
    testing_support::ScopedEnv base{"TOLVANE_IDP_BASE", idp.base()};
    testing_support::ScopedEnv client{"TOLVANE_IDP_CLIENT_ID", "client_test"};
    const StoredSession expired{expired_token(), "rt-1", "ann@example.com"};
};

TEST_F(TokenLookup, AFreshTokenIsAnsweredWithoutAnyRequest) {
    const StoredSession fresh{fresh_token(), "rt-1", std::nullopt};
    // Replaces the expired session from SetUp. This has to happen before the first lookup, which
    // fills the cache.
    keep_in_keychain(fresh);
    auto got = auth::get_tolvane_access_token();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, fresh.access_token);
    EXPECT_EQ(idp.requests(), 0);
}

TEST_F(TokenLookup, SignedOutIsNoneWithoutAnyRequest) {
    ASSERT_TRUE(store->remove(ITEM));
    auto got = auth::get_tolvane_access_token();
    // Being signed out is a successful lookup with an empty value. An error is kept for a session
    // that could not be confirmed, and callers treat the two differently.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::nullopt);
    EXPECT_EQ(auth::refresh_tolvane_access_token(), std::nullopt);
    EXPECT_EQ(idp.requests(), 0);
    EXPECT_EQ(auth::current_token_facts(), auth::TokenFacts{});
    EXPECT_EQ(auth::current_organization_id(), std::nullopt);
}

TEST_F(TokenLookup, TheRefreshSendsTheGrantAndStoresTheRotatedPair) {
    auto refreshed = auth::refresh_session(expired, std::nullopt);
    ASSERT_TRUE(refreshed) << refreshed.error().message;
    const auto bodies = idp.request_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    // Comparing the whole body also shows that no organization_id is sent when none is given.
    EXPECT_EQ(bodies[0], (json{{"client_id", "client_test"}, {"grant_type", "refresh_token"}, {"refresh_token", "rt-1"}}));
    EXPECT_EQ(refreshed->access_token, idp.last_access_token());
    EXPECT_EQ(refreshed->refresh_token, idp.refresh_token());
    EXPECT_EQ(refreshed->email, "ann@example.com") << "an answer without user keeps the e-mail";
    // refresh_session itself saves the new pair, to the keychain and to the cache, so its caller
    // has nothing left to store.
    EXPECT_EQ(store->item(ITEM), stored(*refreshed));
    EXPECT_EQ(auth::load_session(), *refreshed);

    // With an organization: sent, and the new token names it.
    auto for_org = auth::refresh_session(*refreshed, std::string("org_9"));
    ASSERT_TRUE(for_org) << for_org.error().message;
    EXPECT_EQ(idp.request_bodies()[1].value("organization_id", ""), "org_9");
    // The organization is read from the new token in the cache, so this passes only if the second
    // refresh was stored as well.
    EXPECT_EQ(auth::current_organization_id(), "org_9");
    EXPECT_EQ(auth::current_token_facts().first_name, "Ada");
    expect_no_secret_in_logs();
}

TEST_F(TokenLookup, TheAnswersUserEmailReplacesTheStoredOneOnlyWhenItIsText) {
    const struct {
        std::optional<json> user;
        std::optional<std::string> email;
    } cases[] = {
        {std::nullopt, "ann@example.com"},
        {json{{"email", nullptr}}, "ann@example.com"},
        {json{{"id", "u"}}, "ann@example.com"},
        {json{{"email", "new@example.com"}}, "new@example.com"},
    };
    // The session is carried from row to row because each refresh replaces the refresh token.
    // Starting again from expired would send one that has been used.
    StoredSession session = expired;
    for (const auto& c : cases) {
        idp.set_user(c.user);
        // Puts the stored e-mail back, so that each row is judged by its own answer and not by
        // what an earlier row left.
        session.email = "ann@example.com";
        auto refreshed = auth::refresh_session(session, std::nullopt);
        ASSERT_TRUE(refreshed) << refreshed.error().message;
        EXPECT_EQ(refreshed->email, c.email);
        session = *refreshed;
    }
}

// The lookups that wait must look at the session again once the first refresh is done. They then
// find a fresh token and need no request of their own.
TEST_F(TokenLookup, TenConcurrentLookupsOfAnExpiredTokenMakeOneRefresh) {
    idp.delay_next(300ms);  // keeps the first refresh in the air while the others queue
    std::vector<std::future<tolvane::Result<std::optional<std::string>>>> lookups;
    for (int i = 0; i < 10; ++i)
        lookups.push_back(std::async(std::launch::async, [] { return auth::get_tolvane_access_token(); }));
    for (auto& lookup : lookups) {
        ASSERT_EQ(lookup.wait_for(60s), std::future_status::ready);
        auto got = lookup.get();
        ASSERT_TRUE(got) << got.error();
        ASSERT_TRUE(*got);
        // The first star opens the result and the second the optional. All ten lookups must hold
        // the token from the single refresh.
        EXPECT_EQ(**got, idp.last_access_token());
    }
    EXPECT_EQ(idp.requests(), 1);
    // A missing item becomes an empty string, which does not decode, so the check below fails
    // cleanly instead of reading an empty optional.
    auto kept = auth::decode_session(store->item(ITEM).value_or(""));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->refresh_token, idp.refresh_token());
    EXPECT_NE(kept->refresh_token, "rt-1");
    expect_no_secret_in_logs();
}

TEST_F(TokenLookup, AForcedRefreshAlwaysAsksAndSendsTheLatestToken) {
    // The stored token is still fresh, so a normal lookup would answer it without a request. The
    // forced refresh goes to the provider regardless.
    keep_in_keychain({fresh_token(), "rt-1", std::nullopt});
    auto first = auth::refresh_tolvane_access_token();
    // Read between the two refreshes, because the second one replaces it again.
    const std::string rotated = idp.refresh_token();
    auto second = auth::refresh_tolvane_access_token();
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    ASSERT_EQ(idp.requests(), 2);
    // The second refresh must start from the session the first one stored. Sending rt-1 again
    // would mean it used an outdated copy.
    EXPECT_EQ(idp.request_bodies()[1]["refresh_token"], rotated);
}

// Each expected text is a prefix made of the status, its reason phrase and the start of the body.
// The 400 row is transient because invalid_client concerns the client, not the user's refresh
// token.
TEST_F(TokenLookup, TransientFailuresKeepTheSessionAndAnswerTheirMessage) {
    const struct {
        FakeIdp::Failure failure;
        const char* message;
    } cases[] = {
        {FakeIdp::Failure::invalid_client, "token refresh failed (400 Bad Request): {\"error\":\"invalid_client\""},
        {FakeIdp::Failure::request_timeout, "token refresh failed (408 Request Timeout): "},
        {FakeIdp::Failure::too_many_requests, "token refresh failed (429 Too Many Requests): {\"error\":\"rate_limited\""},
        {FakeIdp::Failure::server_error, "token refresh failed (500 Internal Server Error): {\"message\""},
        {FakeIdp::Failure::unavailable, "token refresh failed (503 Service Unavailable): Service Unavailable"},
    };
    for (const auto& c : cases) {
        idp.fail_next(c.failure);
        auto got = auth::get_tolvane_access_token();
        ASSERT_FALSE(got) << c.message;
        EXPECT_EQ(got.error().rfind(c.message, 0), 0u) << got.error();
        EXPECT_TRUE(logs.contains("Tolvane token refresh transient failure: " + got.error()));
        // The session must be unchanged in the cache and in the keychain. The next row also
        // depends on it, since an expired token is what makes the lookup ask again.
        EXPECT_EQ(auth::load_session(), expired) << c.message;
        EXPECT_EQ(store->item(ITEM), stored(expired)) << c.message;
    }
    EXPECT_EQ(events_named("tolvane-login-done"), 0u);
    // The session survived: the next lookup refreshes.
    auto got = auth::get_tolvane_access_token();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, idp.last_access_token());
}

// A refusal's body comes from the server: it reaches the message and the log escaped, so it
// cannot forge a line, and cut, so it cannot bury the line it is on.
TEST_F(TokenLookup, AnAnswersTextIsEscapedAndCut) {
    // In the first row the CR, LF and escape characters come out as visible text, so the message
    // stays on one line. In the second, 181 of 5000 bytes are kept and the note gives the
    // remaining 4819.
    const struct {
        const char* name;
        std::string body;
        std::string message;
    } cases[] = {
        {"a forged line", "oops\r\n[2026-12-16][04:05:03][tolvane_desktop_lib::auth][INFO] \x1b[0mforged",
         "token refresh failed (500 Internal Server Error): oops\\r\\n[2026-12-16][04:05:03]"
         "[tolvane_desktop_lib::auth][INFO] \\u{1b}[0mforged"},
        {"a page 5000 bytes long", std::string(5000, 'p'),
         "token refresh failed (500 Internal Server Error): " + std::string(181, 'p') + "\u2026[cut 4819 bytes]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        idp.answer_next(500, c.body, "text/plain");
        auto got = auth::get_tolvane_access_token();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.message);
        EXPECT_TRUE(logs.contains("Tolvane token refresh transient failure: " + c.message));
    }
    // Goes over all captured lines, not just the expected ones, so a raw line break logged
    // anywhere along the way is found too.
    for (const auto& line : logs.messages()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

// A success status is not enough: the body must be an object with two text tokens. Anything else
// is transient, because a malformed answer says nothing about whether the refresh token is still
// good.
TEST_F(TokenLookup, UnusableAnswersAreTransient) {
    const struct {
        int status;
        const char* body;
        const char* message;
    } cases[] = {
        {200, "not json", "refresh response parse failed: "},
        {200, R"({"access_token":"a"})", "refresh response missing tokens"},
        {200, R"({"access_token":"a","refresh_token":5})", "refresh response missing tokens"},
        {200, R"(["a","b"])", "refresh response missing tokens"},
    };
    for (const auto& c : cases) {
        idp.answer_next(c.status, c.body);
        auto refreshed = auth::refresh_session(expired, std::nullopt);
        ASSERT_FALSE(refreshed) << c.body;
        EXPECT_EQ(refreshed.error().kind, RefreshError::Kind::transient) << c.body;
        // Compared as a prefix, since the parser's own detail follows the text in the first row.
        EXPECT_EQ(refreshed.error().message.rfind(c.message, 0), 0u) << refreshed.error().message;
    }
    // A truncated answer: the parse failure does not quote the token it was reading.
    idp.answer_next(200, R"({"access_token":"eyJsecret-part-of-a-token)");
    auto truncated = auth::refresh_session(expired, std::nullopt);
    ASSERT_FALSE(truncated);
    // JSON parser errors commonly quote the text they read last, which here would be part of an
    // access token.
    EXPECT_EQ(truncated.error().message.find("secret-part"), std::string::npos) << truncated.error().message;
}

TEST_F(TokenLookup, NoAnswerIsATransientRequestFailure) {
    // A port held by a socket that never listens: connections are refused, and no other test's
    // server can take the port meanwhile.
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port was left at zero, so the system picks a free one, and getsockname then reports
    // which.
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // Overrides the fixture's provider address until the end of this test. The socket has to stay
    // open until the refresh has failed, or the port could be given to someone else.
    testing_support::ScopedEnv nowhere("TOLVANE_IDP_BASE", "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
    auto refreshed = auth::refresh_session(expired, std::nullopt);
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().kind, RefreshError::Kind::transient);
    EXPECT_EQ(refreshed.error().message.rfind("token refresh request failed: ", 0), 0u) << refreshed.error().message;
    ::close(held);
}

TEST_F(TokenLookup, ARefusedRefreshTokenSignsTheUserOut) {
    // Three forms of refusal: an invalid_grant error, a plain 401, and a 403 with an HTML page
    // that has no error code to read.
    for (auto failure : {FakeIdp::Failure::invalid_grant, FakeIdp::Failure::unauthorized,
                         FakeIdp::Failure::forbidden_html}) {
        *auth::SESSION_CACHE.lock() = {};
        // Each round starts with an empty cache and the expired session in the keychain, so no
        // round depends on what the one before left behind.
        keep_in_keychain(expired);
        idp.fail_next(failure);
        auto refreshed = auth::refresh_session(expired, std::nullopt);
        ASSERT_FALSE(refreshed);
        EXPECT_EQ(refreshed.error().kind, RefreshError::Kind::rejected) << refreshed.error().message;
        // refresh_session alone decides; the lookups sign out.
        EXPECT_EQ(store->item(ITEM), stored(expired));
    }

    testing_support::AnalyticsRecorder recorder;
    recorder.start();
    // Analytics is tied to the account first. Without this the later check for a different id
    // would pass even if signing out reset nothing.
    analytics::submit(analytics::command::Identify{ACCOUNT, nullptr, nullptr});
    idp.fail_next(FakeIdp::Failure::invalid_grant);
    auto got = auth::get_tolvane_access_token();
    // A refused token makes the lookup succeed with no value, unlike a transient failure, which is
    // an error. This difference is what lets the gate refuse the next send.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::nullopt);
    EXPECT_EQ(store->item(ITEM), std::nullopt);
    EXPECT_EQ(auth::load_session(), std::nullopt);
    auto done = events->named("tolvane-login-done");
    // Exactly one event: the direct refresh_session calls in the loop announced nothing, and the
    // lookup's sign-out announced once.
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].payload, false);
    EXPECT_TRUE(logs.contains("Tolvane refresh token rejected; signing out: token refresh failed (400 Bad Request): "));
    // Analytics was reset: events go out under the anonymous install id again.
    analytics::submit(analytics::command::Capture{"after-sign-out", json::object()});
    auto after = recorder.named("after-sign-out");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0].distinct_id, ACCOUNT);
    // And the gate refuses the next send.
    auto decision = auth::send_decision(auth::get_tolvane_access_token());
    ASSERT_FALSE(decision);
    EXPECT_EQ(decision.error(), "tolvane_signed_out");
    expect_no_secret_in_logs();
}

TEST_F(TokenLookup, ARefreshedSessionTheKeychainRefusesIsStillUsedAndRefreshedAgain) {
    // Set after SetUp has placed the expired session, so what fails is the saving of the refreshed
    // one.
    store->fail_sets = true;
    auto got = auth::get_tolvane_access_token();
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(*got);
    EXPECT_EQ(**got, idp.last_access_token());
    // The first write and its single retry, both refused.
    EXPECT_EQ(store->sets, 2);
    // The keychain still holds the old pair with rt-1, so from here on the usable refresh token
    // exists only in memory.
    EXPECT_EQ(store->item(ITEM), stored(expired));
    EXPECT_TRUE(logs.contains("the refreshed session is kept in memory for this run"));

    const std::string rotated = idp.refresh_token();
    auto again = auth::refresh_tolvane_access_token();
    ASSERT_TRUE(again);
    ASSERT_EQ(idp.requests(), 2);
    // The second refresh sends the token kept in memory. Falling back to the stored item would
    // have sent rt-1, which the first refresh had already replaced.
    EXPECT_EQ(idp.request_bodies()[1]["refresh_token"], rotated);
    EXPECT_EQ(*again, idp.last_access_token());
    // A keychain that refuses writes does not count as a refused session, so the user stays signed
    // in and no window is told otherwise.
    EXPECT_EQ(events_named("tolvane-login-done"), 0u);
    expect_no_secret_in_logs();
}

}  // namespace tokens_test
}  // namespace
