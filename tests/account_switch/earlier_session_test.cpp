// The start-up adoption of the session an earlier build kept under the bare keychain name
// "workos-session": it moves to its user's account item, which becomes current, without any
// window change; the earlier item goes only once the account item holds the session.
#include "account_switch/earlier_session.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "account_switch/prepare_data.h"
#include "accounts/accounts.h"
#include "auth/auth_fixture.h"
#include "auth/session.h"
#include "auth/tokens.h"
#include "machine/machine.h"
#include "persistence/persistence.h"
#include "support/hook_override.h"
#include "workspace_windows/workspace_windows.h"

namespace {

using namespace auth_testing;
using testing_support::HookOverride;

// Each test puts a session under this name in the store, runs account_switch::prepare() as a start
// would, and then compares this item with the account item ITEM and the current account.
constexpr const char* LEGACY = "workos-session";

// No account is current at start; window and data steps record themselves.
class LegacySession : public AuthTest {
protected:
    void SetUp() override {
        // The base set-up runs first, so the cleared account below is the state each test really
        // starts from.
        AuthTest::SetUp();
        accounts::set_current(std::nullopt);
    }

    int restores = 0;
    int saves = 0;
    int prepared = 0;

private:
    // The doubles are declared after the counters they raise, so they are destroyed first and none
    // can write to a counter that is gone.
    HookOverride<void()> restore_{tolvane::restore_windows, [this] { ++restores; }};
    HookOverride<void()> save_{persistence::save_windows, [this] { ++saves; }};
    HookOverride<void()> prepare_data_{account_switch::prepare_data, [this] { ++prepared; }};
};

TEST_F(LegacySession, MovesToItsUsersAccountWhichBecomesCurrentWithNoWindowChange) {
    const auth::StoredSession legacy{fresh_token(), "rt", "ann@example.com"};
    store->put(LEGACY, stored(legacy));
    account_switch::prepare();

    // The account name comes from the token, not from the e-mail stored beside it:
    // StaysWhenTheAccountItemCouldNotBeWritten stores no e-mail and still expects ACCOUNT.
    EXPECT_EQ(accounts::current(), std::optional<std::string>(ACCOUNT));
    // The machine record must name the account as well as the in-memory state, or the two would
    // disagree about who is signed in.
    EXPECT_EQ(machine::get().account, std::optional<std::string>(ACCOUNT));
    EXPECT_EQ(store->item(ITEM), stored(legacy));
    EXPECT_EQ(store->item(LEGACY), std::nullopt);
    EXPECT_EQ(auth::load_session(), legacy);
    EXPECT_EQ(restores, 0);
    EXPECT_EQ(saves, 0);
    EXPECT_FALSE(accounts::SWITCH.with([](const accounts::Switch& s) { return s.switching; }));
    // No account was current, so the account's data is prepared as a first account's.
    EXPECT_EQ(prepared, 1);
}

TEST_F(LegacySession, ATokenNamingNoUserIsKeptAndStillServesTokenLookups) {
    // With no user in the token there is no account to file the session under, so the earlier item
    // has to stay where it is.
    const auth::StoredSession legacy{token(std::nullopt, 3600), "rt", std::nullopt};
    store->put(LEGACY, stored(legacy));
    account_switch::prepare();

    EXPECT_TRUE(logs.contains("the session an earlier build kept names no user"));
    EXPECT_EQ(accounts::current(), std::nullopt);
    EXPECT_EQ(store->item(LEGACY), stored(legacy));
    auto lookup = auth::get_tolvane_access_token();
    // The result has two layers: this checks that the lookup itself succeeded, the next line that
    // it found a token and which one.
    ASSERT_TRUE(lookup);
    EXPECT_EQ(*lookup, std::optional<std::string>(legacy.access_token));
}

TEST_F(LegacySession, StaysWhenTheAccountItemCouldNotBeWritten) {
    const auth::StoredSession legacy{fresh_token(), "rt", std::nullopt};
    store->put(LEGACY, stored(legacy));
    // Turned on only after the earlier item is in place, so the write that fails is the one
    // prepare() makes for the account item.
    store->fail_sets = true;
    account_switch::prepare();

    EXPECT_EQ(accounts::current(), std::optional<std::string>(ACCOUNT));
    EXPECT_EQ(store->item(ITEM), std::nullopt);
    EXPECT_EQ(store->item(LEGACY), stored(legacy)) << "the only stored copy must not be deleted";
    // Counting removals shows that no delete was even tried, which the surviving item alone would
    // not prove.
    EXPECT_EQ(store->removes, 0);
    // The session still serves this run.
    EXPECT_EQ(auth::load_session(), legacy);
}

TEST_F(LegacySession, IsLeftAloneWhenAnAccountIsCurrentOrItCannotBeRead) {
    const struct {
        const char* name;
        bool account_current;
        std::string value;
    } cases[] = {
        {"account current", true, stored({fresh_token(), "rt", std::nullopt})},
        {"unreadable value", false, R"({"access_token":"only"})"},
    };
    // Both cases run in one fixture, so the session cache, the current account and the read count
    // are set anew each time; a cache left loaded would spoil the last check.
    for (const auto& c : cases) {
        *auth::SESSION_CACHE.lock() = {};
        accounts::set_current(c.account_current ? std::optional<std::string>("user_02") : std::nullopt);
        store->gets = 0;
        store->put(LEGACY, c.value);
        account_switch::prepare();
        EXPECT_EQ(store->item(LEGACY), c.value) << c.name;
        EXPECT_EQ(store->removes, 0) << c.name;
        // A current account ends the adoption before the store is read, hence 0 reads; the
        // unreadable value takes 1 read to be found unusable.
        EXPECT_EQ(store->gets, c.account_current ? 0 : 1) << c.name;
        EXPECT_EQ(accounts::current(),
                  c.account_current ? std::optional<std::string>("user_02") : std::nullopt)
            << c.name;
        // An adoption that is turned down must not mark the cache as loaded, or a later load would
        // take the empty cache for the answer.
        EXPECT_FALSE(auth::SESSION_CACHE.lock()->loaded) << c.name;
    }
    // Holds after both cases, although the first made user_02 current: set_current alone does not
    // write the account to the machine record.
    EXPECT_EQ(machine::get().account, std::nullopt);
}

}  // namespace
