// The stored sign-in session: its stored form, the cache in front of the keychain, saving (with
// its one retry), clearing, re-keying after a switch, and the feature flags that follow it.
#include "auth/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "analytics/analytics.h"
#include "auth/auth_fixture.h"
#include "memory/cache.h"
#include "support/analytics_recorder.h"
#include "support/hook_override.h"

namespace {

namespace fs = std::filesystem;
using auth::StoredSession;
using namespace auth_testing;
using namespace std::chrono_literals;

constexpr const char* FLAGS_EVENT = "tolvane-feature-flags-changed";

TEST(StoredForm, IsCompactWithKeysInOrderAndEmailOnlyWhenKnown) {
    // The comparison is on raw text, so added whitespace, a different key order or an "email":null
    // would each fail it.
    EXPECT_EQ(auth::encode_session({"a.b.c", "rt", "ann@example.com"}).value(),
              R"({"access_token":"a.b.c","refresh_token":"rt","email":"ann@example.com"})");
    EXPECT_EQ(auth::encode_session({"a.b.c", "rt", std::nullopt}).value(), R"({"access_token":"a.b.c","refresh_token":"rt"})");
    // The writer's refusal names no token.
    auto refused = auth::encode_session({"a\xff", "secret-refresh", std::nullopt});
    // The byte 0xff cannot occur in valid UTF-8, so the session cannot be written as JSON and
    // encoding answers an error.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().find("secret-refresh"), std::string::npos);
}

// Key order and unknown keys do not matter, and a null e-mail reads like a missing one. An e-mail
// of another type, such as 5, voids the whole session instead of just dropping the e-mail.
TEST(StoredForm, ReadingAcceptsOnlyTwoStringTokensAndAnOptionalTextEmail) {
    const struct {
        const char* text;
        std::optional<StoredSession> session;
    } cases[] = {
        {R"({"access_token":"a","refresh_token":"r"})", StoredSession{"a", "r", std::nullopt}},
        {R"({"email":"e","refresh_token":"r","access_token":"a","other":[1]})", StoredSession{"a", "r", "e"}},
        {R"({"access_token":"a","refresh_token":"r","email":null})", StoredSession{"a", "r", std::nullopt}},
        {R"({"access_token":"a"})", std::nullopt},
        {R"({"access_token":"a","refresh_token":"r","email":5})", std::nullopt},
        {R"({"access_token":"a","refresh_token":1})", std::nullopt},
        {R"(["a","r"])", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(auth::decode_session(c.text), c.session) << c.text;
}

class SessionStore : public AuthTest {};

TEST_F(SessionStore, LoadsFromTheKeychainOnceAndRemembersWhatItFound) {
    const StoredSession kept{fresh_token(), "rt", "ann@example.com"};
    keep_in_keychain(kept);
    EXPECT_EQ(auth::load_session(), kept);
    // The item is changed behind the cache. A second keychain read would return the "other"
    // session, so getting kept again shows that the answer came from memory.
    store->put(ITEM, stored({fresh_token(), "other", std::nullopt}));
    EXPECT_EQ(auth::load_session(), kept);
    EXPECT_EQ(store->gets, 1);
    // The first load announces nothing.
    EXPECT_EQ(events_named(FLAGS_EVENT), 0u);
}

TEST_F(SessionStore, AFailedOrUnreadableFirstReadIsNoSessionForTheRun) {
    // The two rounds reach the same result by different ways: first a good item whose read fails,
    // then a read that works but finds an item without a refresh token. The cache is emptied
    // before each round so that each has its own first read.
    for (bool fail_read : {true, false}) {
        *auth::SESSION_CACHE.lock() = {};
        store->gets = 0;
        store->fail_gets = fail_read;
        store->put(ITEM, fail_read ? stored({fresh_token(), "rt", std::nullopt}) : R"({"access_token":"a"})");
        EXPECT_EQ(auth::load_session(), std::nullopt);
        store->fail_gets = false;
        // The keychain now works and holds a valid session, yet the answer stays empty, because
        // the cache remembers "nothing found" just as it remembers a session.
        store->put(ITEM, stored({fresh_token(), "rt", std::nullopt}));
        EXPECT_EQ(auth::load_session(), std::nullopt);
        EXPECT_EQ(store->gets, 1) << "fail_read " << fail_read;
    }
}

TEST_F(SessionStore, WithNoAccountNothingIsReadAndASaveStaysInMemory) {
    accounts::set_current(std::nullopt);
    keep_in_keychain({fresh_token(), "rt", std::nullopt});
    EXPECT_EQ(auth::load_session(), std::nullopt);
    // An item is there to be found, so zero reads shows that the missing account stopped the
    // lookup, not an empty keychain.
    EXPECT_EQ(store->gets, 0);

    const StoredSession signed_in{fresh_token(), "rt2", "ann@example.com"};
    ASSERT_TRUE(auth::save_session(signed_in));
    // The save replaces the empty result of the earlier load, so signing in works before an
    // account is current.
    EXPECT_EQ(auth::load_session(), signed_in);
    EXPECT_EQ(store->sets, 0);
}

// A session reaches the keychain when the user id in its access token equals the current account
// exactly. Any other session in the table, including one whose id differs only in case or whose
// token cannot be read, is saved to the cache alone, and the save still reports success.
TEST_F(SessionStore, OnlyTheCurrentAccountsOwnSessionIsWritten) {
    const struct {
        const char* name;
        std::string token;
        bool written;
    } cases[] = {
        {"the current account", fresh_token(), true},
        {"another user", token("user_02", 3600), false},
        {"the same id in another case", token("USER_01", 3600), false},
        {"no user claim", token(std::nullopt, 3600), false},
        {"an unreadable token", "not-a-token", false},
    };
    for (const auto& c : cases) {
        // The marker is not a session, so finding it afterwards proves that the item was left
        // alone.
        store->put(ITEM, "previous");
        const StoredSession session{c.token, "rt", std::nullopt};
        ASSERT_TRUE(auth::save_session(session)) << c.name;
        EXPECT_EQ(store->item(ITEM), c.written ? stored(session) : "previous") << c.name;
        EXPECT_EQ(auth::load_session(), session) << c.name;
    }
}

TEST_F(SessionStore, ARefusedWriteIsTriedOnceMoreWithoutDeleting) {
    const StoredSession session{fresh_token(), "rt", std::nullopt};
    store->fail_next_sets = 1;
    ASSERT_TRUE(auth::save_session(session));
    // The refused attempt counts too: one refusal plus one successful retry makes two.
    EXPECT_EQ(store->sets, 2);
    // Deleting before the retry would lose the stored session if the second write were refused as
    // well.
    EXPECT_EQ(store->removes, 0);
    EXPECT_EQ(store->item(ITEM), stored(session));
}

TEST_F(SessionStore, TwoRefusedWritesFailTheSaveAndKeepThePreviousSessionEverywhere) {
    const StoredSession previous{fresh_token(), "rt-old", std::nullopt};
    keep_in_keychain(previous);
    // Loading first puts the previous session in the cache, so the later load checks that the
    // failed save left the cached copy alone.
    ASSERT_EQ(auth::load_session(), previous);
    store->fail_sets = true;
    // The new session carries a flag that the previous one lacks. Had the failed save touched the
    // cache, the flag set would have changed and an event would have gone out.
    auto saved = auth::save_session({fresh_token({{"feature_flags", {"beta"}}}), "rt-new", std::nullopt});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Couldn't store session — keychain rejected the write");
    EXPECT_TRUE(logs.contains("keychain unavailable and file fallback failed: keyring unavailable"));
    EXPECT_EQ(store->sets, 2);
    EXPECT_EQ(store->removes, 0);
    EXPECT_EQ(store->item(ITEM), stored(previous));
    EXPECT_EQ(auth::load_session(), previous);
    EXPECT_EQ(events_named(FLAGS_EVENT), 0u);
}

// Unlike a plain save, this one succeeds when both writes fail. A refresh brings a new refresh
// token, and dropping the new pair would leave the app with the old one.
TEST_F(SessionStore, ARefreshedSessionIsCachedEvenWhenTheKeychainRefusesIt) {
    const StoredSession previous{fresh_token(), "rt-old", std::nullopt};
    keep_in_keychain(previous);
    store->fail_sets = true;
    const StoredSession refreshed{fresh_token(), "rt-new", std::nullopt};
    ASSERT_TRUE(auth::save_refreshed_session(refreshed));
    EXPECT_EQ(auth::load_session(), refreshed);
    // Keychain and cache now differ on purpose: the old pair stays stored while the new one is
    // used from memory.
    EXPECT_EQ(store->item(ITEM), stored(previous));
    EXPECT_TRUE(logs.contains("the refreshed session is kept in memory for this run"));
}

TEST_F(SessionStore, AValueStoredWhileTheKeychainIsReadWins) {
    keep_in_keychain({fresh_token(), "from-keychain", std::nullopt});
    // The held read keeps the loader inside the keychain call while this thread saves another
    // session.
    store->hold_gets();
    auto loading = std::async(std::launch::async, [] { return auth::load_session(); });
    // Without this wait the save could finish before the load began, and the load would simply
    // find a filled cache without testing the race.
    store->wait_for_gets(1);
    const StoredSession signed_in{fresh_token(), "from-sign-in", std::nullopt};
    accounts::set_current(std::nullopt);  // memory only, so the save needs no keychain
    ASSERT_TRUE(auth::save_session(signed_in));
    // The read now finishes with "from-keychain", but the loader finds the cache already filled
    // and must answer that value rather than overwrite it.
    store->release_gets();
    ASSERT_EQ(loading.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(loading.get(), signed_in);
    EXPECT_EQ(auth::load_session(), signed_in);
}

TEST_F(SessionStore, FlagsAreComparedAsSetsButAlwaysPushedInClaimOrder) {
    testing_support::AnalyticsRecorder recorder;
    recorder.start();
    auth::SessionCache cache;
    // The result says whether the set of flags changed. Going from not loaded to no session is
    // empty to empty, so it is false.
    EXPECT_FALSE(auth::store_session(cache, std::nullopt)) << "not loaded has no flags";
    // From no flags to b, a, a is a change. The next call brings a, b, which is the same set once
    // order and repeats are ignored, so it answers false.
    EXPECT_TRUE(auth::store_session(cache, StoredSession{fresh_token({{"feature_flags", {"b", "a", "a"}}}), "r", {}}));
    EXPECT_FALSE(auth::store_session(cache, StoredSession{fresh_token({{"feature_flags", {"a", "b"}}}), "r", {}}));
    EXPECT_TRUE(cache.loaded);
    // The flags reach analytics as properties on later events, so a probe event is sent to read
    // them back.
    analytics::submit(analytics::command::Capture{"probe", nlohmann::json::object()});
    auto probe = recorder.named("probe");
    ASSERT_EQ(probe.size(), 1u);
    EXPECT_EQ(probe[0].properties.value("$feature/a", false), true);
    EXPECT_EQ(probe[0].properties.value("$feature/b", false), true);
    // Dropping the session takes the set from a, b to empty, which counts as a change.
    EXPECT_TRUE(auth::store_session(cache, std::nullopt));
}

TEST_F(SessionStore, SavesAnnounceAChangedSetOfFlagsAndRefreshTheMemoryCache) {
    std::atomic<int> syncs{0};
    testing_support::HookOverride<void()> sync(memory::cache::sync, [&] { ++syncs; });
    // Three saves give two announcements: none to beta is a change, beta to beta, beta is the same
    // set, and beta to none is a change again.
    ASSERT_TRUE(auth::save_session({fresh_token({{"feature_flags", {"beta"}}}), "r1", std::nullopt}));
    ASSERT_TRUE(auth::save_session({fresh_token({{"feature_flags", {"beta", "beta"}}}), "r2", std::nullopt}));
    ASSERT_TRUE(auth::save_session({fresh_token(), "r3", std::nullopt}));
    auto announced = events->named(FLAGS_EVENT);
    ASSERT_EQ(announced.size(), 2u);
    // The payload is null, so the event says that the flags changed but not what they are now.
    EXPECT_EQ(announced[0].payload, nullptr);
    EXPECT_EQ(announced[0].window, std::nullopt) << "to every window";
    // The memory cache is synced on each save, including the second, which announced nothing.
    EXPECT_EQ(syncs, 3);
}

TEST_F(SessionStore, ClearingDeletesTheItemAndTheDownloadedPages) {
    std::atomic<int> syncs{0};
    testing_support::HookOverride<void()> sync(memory::cache::sync, [&] { ++syncs; });
    keep_in_keychain({fresh_token({{"feature_flags", {"beta"}}}), "rt", std::nullopt});
    store->put("user_02:workos-session", "another account's");
    // The load puts the beta flag in the cache, so that clearing is a change from beta to none and
    // gives the one event expected below.
    ASSERT_TRUE(auth::load_session());
    const fs::path pages = accounts::data_dir().value() / "shared-pages" / "p1";
    fs::create_directories(pages);

    auth::clear_session();
    EXPECT_EQ(store->item(ITEM), std::nullopt);
    // Clearing is limited to the current account's item, and the other account's session stays.
    EXPECT_TRUE(store->item("user_02:workos-session"));
    // The whole shared-pages folder has to go, not just the p1 folder inside it.
    EXPECT_FALSE(fs::exists(pages.parent_path()));
    EXPECT_EQ(auth::load_session(), std::nullopt);
    EXPECT_EQ(events_named(FLAGS_EVENT), 1u);
    EXPECT_EQ(syncs, 1);
}

TEST_F(SessionStore, ClearingWithNoAccountDeletesNothingButStillForgetsTheSession) {
    accounts::set_current(std::nullopt);
    ASSERT_TRUE(auth::save_session({fresh_token({{"feature_flags", {"beta"}}}), "rt", std::nullopt}));
    auth::clear_session();
    EXPECT_EQ(store->removes, 0);
    EXPECT_EQ(auth::load_session(), std::nullopt);
    // One event comes from the save, which added beta in memory, and one from clearing it.
    EXPECT_EQ(events_named(FLAGS_EVENT), 2u);
    // Without an account there is no pages folder to find; that is logged, not failed.
    EXPECT_TRUE(logs.contains("failed to clear downloaded shared pages on sign-out: no account has signed in"));
}

TEST_F(SessionStore, RekeyingWritesUnderTheNewAccountAndThenDeletesThePreviousItem) {
    const StoredSession signed_in{token("user_02", 3600), "rt", std::nullopt};
    ASSERT_TRUE(auth::save_session(signed_in));  // user_01 is current: memory only
    EXPECT_EQ(store->item("user_02:workos-session"), std::nullopt);
    store->put(ITEM, "user_01's session");

    accounts::set_current(std::string("user_02"));
    // The first attempt runs against a keychain that refuses writes. The previous account's item
    // must survive it, because deletion comes after a successful write; the other order could
    // leave the session stored nowhere.
    store->fail_sets = true;
    auth::rekey_session(std::string(ACCOUNT));
    EXPECT_TRUE(logs.contains("the session was not stored under the account: Couldn't store session"));
    EXPECT_EQ(store->item(ITEM), "user_01's session");

    store->fail_sets = false;
    // The same call works now because the failed attempt left the session in the cache, which is
    // where re-keying takes it from.
    auth::rekey_session(std::string(ACCOUNT));
    EXPECT_EQ(store->item("user_02:workos-session"), stored(signed_in));
    EXPECT_EQ(store->item(ITEM), std::nullopt);

    // Naming the account that now holds the item deletes nothing.
    auth::rekey_session(std::string("user_02"));
    // Here the account written to and the one named as previous are the same, so an unconditional
    // delete would remove the item just written.
    EXPECT_EQ(store->item("user_02:workos-session"), stored(signed_in));
}

TEST_F(SessionStore, RekeyingWithoutACachedSessionDoesNothing) {
    store->put(ITEM, "kept");
    // At this point the cache has not been loaded. The second call below covers the other empty
    // state, a cache that was cleared.
    auth::rekey_session(std::string(ACCOUNT));
    auth::clear_session();
    // clear_session has deleted the item, so it is put back for the second call to leave alone.
    store->put(ITEM, "kept");
    auth::rekey_session(std::string(ACCOUNT));
    EXPECT_EQ(store->item(ITEM), "kept");
    // The fake's put does not count as a set, so zero here covers both re-keying calls.
    EXPECT_EQ(store->sets, 0);
}

}  // namespace
