// The session gate: which failed refresh answers refuse the refresh token, and what a send does
// with each outcome of the token lookup, against the fake identity provider.
#include "auth/session_gate.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "auth/auth_fixture.h"
#include "auth/tokens.h"
#include "support/command_call.h"

namespace {

using testing_support::FakeIdp;
using namespace auth_testing;

// The table pins a default of "rejected" inside 4xx: 400, 401, 403 and 499 refuse the token even
// when the body is empty, HTML or has no usable error text. The exceptions are 408 and 429, and
// the four error codes that concern the client or the request, matched with case, so
// "Invalid_Client" still refuses. 399 and 500 with invalid_grant show that the body cannot turn a
// status outside 4xx into a refusal.
TEST(RefreshWasRejected, OnlyTheTokensOwnRefusalCounts) {
    const struct {
        int status;
        const char* body;
        bool rejected;
    } cases[] = {
        {400, R"({"error":"invalid_grant"})", true},
        {401, "", true},
        {400, R"({"error":"invalid_client"})", false},
        {400, R"({"error":"invalid_request"})", false},
        {400, R"({"error":"unauthorized_client"})", false},
        {400, R"({"error":"unsupported_grant_type"})", false},
        {403, R"({"error":5})", true},
        {403, "<html><body>Forbidden</body></html>", true},
        {400, R"({"error":""})", true},
        {400, R"({"message":"no error member"})", true},
        {400, R"(["invalid_client"])", true},
        {400, R"({"error":"Invalid_Client"})", true},
        {408, R"({"error":"invalid_grant"})", false},
        {429, R"({"error":"invalid_grant"})", false},
        {500, R"({"error":"invalid_grant"})", false},
        {503, "", false},
        {302, "", false},
        {399, R"({"error":"invalid_grant"})", false},
        {499, R"({"error":"invalid_grant"})", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(auth::refresh_was_rejected(c.status, c.body), c.rejected) << c.status << " " << c.body;
}

TEST(SendDecision, RefusesOnlyWhenThereIsCertainlyNoSession) {
    // Capturing starts before the first decision, so the empty check below covers both certain
    // outcomes, a token and no session.
    testing_support::LogCapture logs;
    EXPECT_TRUE(auth::send_decision(std::optional<std::string>("token")));
    auto none = auth::send_decision(std::optional<std::string>());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "tolvane_signed_out");
    EXPECT_TRUE(logs.messages().empty());
    // A failed lookup does not prove that the user is signed out, so the send goes ahead and the
    // lookup's error is put in the log line.
    EXPECT_TRUE(auth::send_decision(tolvane::fail("offline")));
    EXPECT_EQ(logs.messages(),
              std::vector<std::string>{"Could not confirm the Tolvane session before a send (offline); sending"});
}

class SessionGate : public AuthTest {
protected:
    void SetUp() override {
        AuthTest::SetUp();
        idp.set_refresh_token("rt-1");
        idp.set_claims({{"userId", ACCOUNT}});
        keep_in_keychain(expired);
    }
    FakeIdp idp;
    // Declared after idp because its initializer calls idp.base(), and members are initialized in
    // declaration order.
    testing_support::ScopedEnv base{"TOLVANE_IDP_BASE", idp.base()};
    // The expired access token makes each lookup go to the provider instead of being answered from
    // the session.
    const auth::StoredSession expired{expired_token(), "rt-1", std::nullopt};
};

TEST_F(SessionGate, AProviderThatCannotConfirmTheSessionLetsTheSendGoOn) {
    for (auto failure : {FakeIdp::Failure::invalid_client, FakeIdp::Failure::too_many_requests,
                         FakeIdp::Failure::unavailable}) {
        idp.fail_next(failure);
        EXPECT_TRUE(auth::send_decision(auth::get_tolvane_access_token()));
        // Keychain and cache must both keep the old pair, since the next round relies on the same
        // expired session to trigger another refresh.
        EXPECT_EQ(store->item(ITEM), stored(expired));
        EXPECT_EQ(auth::load_session(), expired);
    }
    EXPECT_EQ(events_named("tolvane-login-done"), 0u);
    const auto lines = logs.messages();
    const std::string transient = "Tolvane token refresh transient failure: ";
    const std::string unconfirmed = "Could not confirm the Tolvane session before a send (";
    std::vector<std::string> order;
    for (const auto& line : lines) {
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        if (line.rfind(transient, 0) == 0) order.push_back("transient");
        if (line.rfind(unconfirmed, 0) == 0) {
            order.push_back("unconfirmed");
            // The last 10 characters are "); sending". The line has already matched the longer
            // prefix, so the subtraction cannot go below zero.
            EXPECT_EQ(line.substr(line.size() - 10), "); sending");
        }
    }
    // Each of the three rounds gives one pair: the lookup logs its failure first, then the
    // decision logs that it sends anyway.
    EXPECT_EQ(order, (std::vector<std::string>{"transient", "unconfirmed", "transient", "unconfirmed", "transient",
                                               "unconfirmed"}));
}

TEST_F(SessionGate, ARefusedRefreshTokenRefusesTheSendAfterSigningOut) {
    idp.fail_next(FakeIdp::Failure::invalid_grant);
    // The lookup runs first and signs the user out. It then answers an empty optional rather than
    // an error, which is why the decision refuses here and does not let the send through.
    auto decision = auth::send_decision(auth::get_tolvane_access_token());
    ASSERT_FALSE(decision);
    EXPECT_EQ(decision.error(), "tolvane_signed_out");
    EXPECT_EQ(store->item(ITEM), std::nullopt);
    auto done = events->wait_for("tolvane-login-done");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->payload, false);
    EXPECT_EQ(done->window, std::nullopt);
    // Signed out for good: no further request is made.
    EXPECT_FALSE(auth::send_decision(auth::get_tolvane_access_token()));
    // The one request is the refused refresh. The second lookup finds no session and so has
    // nothing to refresh.
    EXPECT_EQ(idp.requests(), 1);
}

}  // namespace
