// The sign-in status object (key order included) and the two commands, through the dispatcher.
#include "auth/status.h"

#include <gtest/gtest.h>

#include <future>

#include "auth/auth_fixture.h"
#include "commands/commands.h"
#include "support/command_call.h"

namespace {
namespace auth_status_test {

using auth::StoredSession;
using nlohmann::json;
using testing_support::FakeIdp;
using namespace auth_testing;
using namespace std::chrono_literals;

// Statuses are compared as text, so key order counts and a key that is missing differs from one
// that is null.
std::string status_of(const std::optional<StoredSession>& session) { return auth::build_auth_status(session).dump(); }

TEST(AuthStatus, SignedOutHasExactlyThreeKeys) {
    // Flags and permissions are present as empty arrays, so a reader can go through them without
    // first checking the sign-in.
    EXPECT_EQ(status_of(std::nullopt), R"({"loggedIn":false,"featureFlags":[],"permissions":[]})");
}

// Several inputs compete here. The session's e-mail wins over the claim, and picture wins over
// profile_picture_url. Entries that are empty or not text are dropped from the lists, so "read",
// 3, "", "write" becomes read and write.
TEST(AuthStatus, ASessionGivesEveryKnownKeyInOrder) {
    const std::string access = FakeIdp::make_token({{"userId", "user_01"},
                                                    {"firstName", "Ada"},
                                                    {"lastName", "Lovelace"},
                                                    {"picture", "https://img/a.png"},
                                                    {"profile_picture_url", "https://img/b.png"},
                                                    {"organizationId", "org_1"},
                                                    {"feature_flags", {"beta", ""}},
                                                    {"permissions", {"read", 3, "", "write"}},
                                                    {"email", "claim@example.com"}});
    EXPECT_EQ(status_of(StoredSession{access, "rt", "ann@example.com"}),
              R"({"loggedIn":true,"userId":"user_01","email":"ann@example.com","firstName":"Ada",)"
              R"("lastName":"Lovelace","avatarUrl":"https://img/a.png","organizationId":"org_1",)"
              R"("featureFlags":["beta"],"permissions":["read","write"]})");
}

// Each row removes or spoils an input. An empty picture counts as missing, external_id stands in
// when there is no userId, an empty organization id gives no key, and permissions of the wrong
// type become an empty array.
TEST(AuthStatus, OptionalKeysFollowTheirClaims) {
    const struct {
        const char* name;
        json claims;
        std::optional<std::string> email;
        const char* status;
    } cases[] = {
        {"empty picture falls back to profile_picture_url",
         {{"picture", ""}, {"profile_picture_url", "https://img/b.png"}},
         std::nullopt,
         R"({"loggedIn":true,"avatarUrl":"https://img/b.png","featureFlags":[],"permissions":[]})"},
        {"no session e-mail: no email key, whatever the claims say",
         {{"email", "claim@example.com"}, {"external_id", "x1"}, {"organizationId", ""}},
         std::nullopt,
         R"({"loggedIn":true,"userId":"x1","featureFlags":[],"permissions":[]})"},
        {"permissions that are not an array",
         {{"permissions", "admin"}},
         "ann@example.com",
         R"({"loggedIn":true,"email":"ann@example.com","featureFlags":[],"permissions":[]})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(status_of(StoredSession{FakeIdp::make_token(c.claims), "rt", c.email}), c.status) << c.name;
    // Being logged in depends on there being a session, not on its token being readable. With an
    // unreadable token only the e-mail, which is kept beside it, can still be shown.
    EXPECT_EQ(status_of(StoredSession{"unreadable", "rt", "ann@example.com"}),
              R"({"loggedIn":true,"email":"ann@example.com","featureFlags":[],"permissions":[]})");
}

class SignInCommands : public AuthTest {
protected:
    void SetUp() override {
        AuthTest::SetUp();
        auth::register_commands(commands);
    }

    // The answer as the dispatcher hands it to the platform, key order included.
    std::string answer_text(const std::string& name) {
        // The callback shares ownership of the promise, so an answer that arrives after the wait
        // below has given up still has a live object to write to.
        auto answered = std::make_shared<std::promise<std::string>>();
        auto got = answered->get_future();
        platform::Call call;
        call.name = name;
        call.args = json::object();
        call.window = "main";
        // The prefix keeps success and failure apart in the returned text. A second answer to the
        // same call would make set_value throw, since a promise takes one value.
        call.responder = platform::Responder(
            [answered](bool ok, const platform::Answer& value) { answered->set_value((ok ? "ok " : "err ") + value.dump()); });
        EXPECT_TRUE(tolvane::dispatch_command(commands, call));
        // A command that does not answer within the limit yields a text that matches none of the
        // expected ones, so the test fails on the comparison instead of blocking in get().
        if (got.wait_for(60s) != std::future_status::ready) return "no answer";
        return got.get();
    }

    tolvane::Commands commands;
};

TEST_F(SignInCommands, CheckAnswersTheStoredSessionsStatusInOrderWithoutRefreshing) {
    // The token is expired on purpose: the command reports the session as it stands, still logged
    // in, and takes the e-mail from the session.
    keep_in_keychain({expired_token({{"firstName", "Ada"}}), "rt", "ann@example.com"});
    EXPECT_EQ(answer_text("check_tolvane_auth"),
              R"(ok {"loggedIn":true,"userId":"user_01","email":"ann@example.com","firstName":"Ada",)"
              R"("featureFlags":[],"permissions":[]})");
}

TEST_F(SignInCommands, SignOutClearsTellsTheWindowsAndLeavesTheAccountCurrent) {
    keep_in_keychain({fresh_token({{"feature_flags", {"beta"}}}), "rt", std::nullopt});
    // Loading first puts the beta flag in the cache, so that signing out changes the flag set and
    // gives the flags event checked below.
    ASSERT_TRUE(auth::load_session());
    auto out = testing_support::call_command(commands, "sign_out_tolvane");
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.value, nullptr);
    EXPECT_EQ(store->item(ITEM), std::nullopt);
    // Signing out removes the session but does not change which account is current.
    EXPECT_EQ(accounts::current(), ACCOUNT);
    auto done = events->named("tolvane-login-done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].payload, false);
    EXPECT_EQ(events_named("tolvane-feature-flags-changed"), 1u);

    // The count is taken after the sign-out because the load above has already read the keychain.
    const int reads = store->gets;
    // A valid session now sits in the keychain, yet the status stays signed out, because the
    // cleared cache counts as loaded with nothing in it.
    store->put(ITEM, stored({fresh_token(), "rt", std::nullopt}));
    EXPECT_EQ(answer_text("check_tolvane_auth"), R"(ok {"loggedIn":false,"featureFlags":[],"permissions":[]})");
    EXPECT_EQ(store->gets, reads) << "the keychain is not read again";
}

TEST_F(SignInCommands, SignOutWhileSignedOutStillAnswersNullAndTellsTheWindows) {
    EXPECT_EQ(answer_text("sign_out_tolvane"), "ok null");
    EXPECT_EQ(events_named("tolvane-login-done"), 1u);
    // There were no flags before and none after, so the flags event is left out, while the login
    // event goes out even when nothing was signed in.
    EXPECT_EQ(events_named("tolvane-feature-flags-changed"), 0u);
}

}  // namespace auth_status_test
}  // namespace
