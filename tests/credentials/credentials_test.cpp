// Provider credentials over an in-memory keychain: the kinds and sanitising, reading items,
// storing and clearing with their refusals, the retried write, the cache's rules against stale
// reads and account switches, the older items' adoption, and the commands.
#include "credentials/credentials.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "commands/commands.h"
#include "credentials_fixture.h"
#include "support/command_call.h"
#include "support/log_capture.h"

namespace {
namespace credentials_test {

using credentials::Credential;
using credentials_testing::CredentialsTest;
using nlohmann::json;

// The exact wording of a refused store. The tests compare it whole, both from the direct call and
// from the command, so a new wording in the code has to be copied here.
constexpr const char* STORE_REFUSED = "Couldn't store credential \u2014 keychain rejected the write";
// An item's name is the account, then ":cred:", then the access. The older items that adoption
// looks for have the same name without the account part, such as "cred:anthropic-api-key".
const std::string ANTHROPIC_ITEM = "user_01:cred:anthropic-api-key";

// Checks the table first and then the sanitising that rests on it: which field belongs to an
// access, and what is left of a set of fields once that one has been picked out.
TEST(CredentialKinds, TableAndSanitising) {
    std::vector<std::string_view> accesses;
    for (const auto& kind : credentials::credential_kinds()) accesses.push_back(kind.access);
    // The whole list is compared, so the order of the kinds counts as well as their names, and a
    // new kind fails here until it is added.
    EXPECT_EQ(accesses, (std::vector<std::string_view>{"anthropic-api-key", "openai-api-key", "google-api-key",
                                                       "tolvane-self-hosted"}));
    EXPECT_EQ(credentials::kind_of("google-api-key")->fields.front(), "GEMINI_API_KEY");
    EXPECT_EQ(credentials::kind_of("tolvane-self-hosted")->fields.front(), "TOLVANE_SELF_HOSTED_API_KEY");
    // An access that looks like a provider's but is not in the table gets no kind. The
    // subscription accesses matter most, because later tests use one of them as an access without
    // a kind.
    for (const char* none : {"mistral-api-key", "anthropic-subscription", "openai-subscription", "tolvane-local", ""}) {
        EXPECT_FALSE(credentials::kind_of(none)) << none;
    }

    struct Case {
        std::string access;
        Credential fields;
        std::optional<Credential> expected;
    };
    // The kind's own field is kept with its spaces and other fields are dropped: "k" next to OTHER
    // "x" leaves only "k". If that field is missing or blank, or the access has no kind, the whole
    // result is nullopt rather than an empty credential.
    const std::vector<Case> cases = {
        {"anthropic-api-key", {{"ANTHROPIC_API_KEY", " k "}}, Credential{{"ANTHROPIC_API_KEY", " k "}}},
        {"anthropic-api-key", {{"ANTHROPIC_API_KEY", "k"}, {"OTHER", "x"}}, Credential{{"ANTHROPIC_API_KEY", "k"}}},
        {"anthropic-api-key", {{"ANTHROPIC_API_KEY", " \t\n"}}, std::nullopt},
        // Unicode white space counts as blank too (no-break space, ideographic space).
        {"anthropic-api-key", {{"ANTHROPIC_API_KEY", "\u00a0\u3000"}}, std::nullopt},
        {"anthropic-api-key", {{"OPENAI_API_KEY", "k"}}, std::nullopt},
        {"anthropic-api-key", {}, std::nullopt},
        {"mistral-api-key", {{"MISTRAL_API_KEY", "k"}}, std::nullopt},
        {"google-api-key", {{"GEMINI_API_KEY", "g"}}, Credential{{"GEMINI_API_KEY", "g"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(credentials::sanitize_credential(c.access, c.fields), c.expected) << c.access;
    }
}

// Writes each text straight into the keychain and reads it through the credentials code, so the
// parsing and the sanitising are tested together.
TEST_F(CredentialsTest, ItemsReadStrictlyAndSanitised) {
    struct Case {
        const char* text;
        std::optional<Credential> expected;
    };
    // The text must be one JSON object with string values and no repeated key; white space around
    // it is allowed. One bad member spoils the item: "n":1 next to a good key gives nothing. A
    // string field of another name is only dropped, as the third case shows with OPENAI_API_KEY
    // and x.
    const std::vector<Case> cases = {
        {R"({"ANTHROPIC_API_KEY":" sk-a "})", Credential{{"ANTHROPIC_API_KEY", " sk-a "}}},
        {" \n{\"ANTHROPIC_API_KEY\":\"sk-a\"}\t ", Credential{{"ANTHROPIC_API_KEY", "sk-a"}}},
        {R"({"ANTHROPIC_API_KEY":"sk-a","OPENAI_API_KEY":"sk-o","x":"y"})", Credential{{"ANTHROPIC_API_KEY", "sk-a"}}},
        {R"({"ANTHROPIC_API_KEY":"  "})", std::nullopt},
        {R"({"ANTHROPIC_API_KEY":"sk-a"} x)", std::nullopt},
        {R"({"ANTHROPIC_API_KEY":"sk-a"}{})", std::nullopt},
        {R"({"ANTHROPIC_API_KEY":"sk-a","n":1})", std::nullopt},
        {R"({"ANTHROPIC_API_KEY":"sk-a","ANTHROPIC_API_KEY":"sk-b"})", std::nullopt},
        {R"(["sk-a"])", std::nullopt},
        {R"("sk-a")", std::nullopt},
        {"sk-a", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // put goes past the cache, so without this the first case's answer would stay cached and
        // be compared with the expectations of the later ones.
        credentials::forget_all();
        store->put(ANTHROPIC_ITEM, c.text);
        EXPECT_EQ(credentials::read_credential("anthropic-api-key"), c.expected) << c.text;
    }
}

// Counts the keychain's gets to tell an answer from the cache apart from a fresh read, since the
// values alone could not always show it.
TEST_F(CredentialsTest, ReadsAreCachedAbsencesIncluded) {
    store->put(ANTHROPIC_ITEM, R"({"ANTHROPIC_API_KEY":"sk-a"})");
    EXPECT_TRUE(credentials::has_provider_credential("anthropic-api-key"));
    EXPECT_FALSE(credentials::has_provider_credential("openai-api-key"));
    const int gets = store->gets;
    // One get for the item that exists and one for the one that does not. The second matters
    // because the absence it found must be remembered too.
    EXPECT_EQ(gets, 2);

    // The keychain changing behind the cache's back is not seen until a change or a switch.
    store->put(ANTHROPIC_ITEM, R"({"ANTHROPIC_API_KEY":"sk-b"})");
    store->put("user_01:cred:openai-api-key", R"({"OPENAI_API_KEY":"sk-o"})");
    // The keychain now holds sk-b, so sk-a can only have come from the cache. In the same way the
    // openai item now exists and is still reported as absent.
    EXPECT_EQ(credentials::read_credential("anthropic-api-key"), (Credential{{"ANTHROPIC_API_KEY", "sk-a"}}));
    EXPECT_FALSE(credentials::read_credential("openai-api-key"));
    EXPECT_EQ(store->gets, gets);

    // An access without a kind is nothing whatever its item holds, and that is cached too.
    store->put("user_01:cred:anthropic-subscription", R"({"ANTHROPIC_API_KEY":"sk-a"})");
    EXPECT_FALSE(credentials::read_credential("anthropic-subscription"));
    EXPECT_FALSE(credentials::read_credential("anthropic-subscription"));
    // Even the first of these two reads added no get, so an access without a kind is turned away
    // before the keychain is asked.
    EXPECT_EQ(store->gets, gets);
}

// A read has no way to report an error: a failed get and a missing account both look like a
// missing credential to the caller.
TEST_F(CredentialsTest, AFailedOrAccountlessReadIsAnAbsence) {
    store->put(ANTHROPIC_ITEM, R"({"ANTHROPIC_API_KEY":"sk-a"})");
    store->fail_gets = true;
    EXPECT_FALSE(credentials::read_credential("anthropic-api-key"));
    store->fail_gets = false;
    // The keychain works again and the item was there all along, yet the answer is still an
    // absence. A passing failure therefore lasts until a change to this access or a forget_all.
    EXPECT_FALSE(credentials::read_credential("anthropic-api-key"));  // cached

    accounts::set_current(std::nullopt);
    // Drops the absence cached above. Otherwise the next read would be answered from the cache and
    // the unchanged count would say nothing about the missing account.
    credentials::forget_all();
    const int gets = store->gets;
    EXPECT_FALSE(credentials::read_credential("anthropic-api-key"));
    EXPECT_EQ(store->gets, gets);  // no item to address
}

// The cache is filled before the refusals so that the end of the test can see whether any of them
// touched it.
TEST_F(CredentialsTest, StoreRefusalsComeFirstAndChangeNothing) {
    store->put(ANTHROPIC_ITEM, R"({"ANTHROPIC_API_KEY":"sk-old"})");
    ASSERT_TRUE(credentials::read_credential("anthropic-api-key"));
    const int gets = store->gets;

    struct Case {
        std::string access;
        Credential fields;
        std::string error;
    };
    // The cases also fix the order of the checks: first the access, then fields of another name,
    // then the required field. An unknown access with no fields at all is therefore reported as
    // unsupported, not as missing a field. A blank value counts as missing.
    const std::vector<Case> cases = {
        {"mistral-api-key", {{"MISTRAL_API_KEY", "k"}}, "unsupported credential access: mistral-api-key"},
        {"anthropic-subscription", {}, "unsupported credential access: anthropic-subscription"},
        {"anthropic-api-key", {}, "missing ANTHROPIC_API_KEY"},
        {"anthropic-api-key",
         {{"ANTHROPIC_API_KEY", "k"}, {"OPENAI_API_KEY", "k"}},
         "unexpected credential field: OPENAI_API_KEY"},
        // A field of another name comes before the missing required one.
        {"anthropic-api-key", {{"OPENAI_API_KEY", "k"}}, "unexpected credential field: OPENAI_API_KEY"},
        {"anthropic-api-key", {{"ANTHROPIC_API_KEY", " \t "}}, "missing ANTHROPIC_API_KEY"},
        {"anthropic-api-key", {{"ANTHROPIC_API_KEY", ""}}, "missing ANTHROPIC_API_KEY"},
    };
    for (const auto& c : cases) {
        auto stored = credentials::set_provider_credential(c.access, c.fields);
        ASSERT_FALSE(stored.ok()) << c.access;
        EXPECT_EQ(stored.error(), c.error);
    }
    // The count covers attempted writes, so zero means that no refusal got as far as the keychain.
    EXPECT_EQ(store->sets, 0);
    EXPECT_EQ(changed_events(), 0u);
    // The cached value was not dropped: no change began.
    EXPECT_EQ(credentials::read_credential("anthropic-api-key"), (Credential{{"ANTHROPIC_API_KEY", "sk-old"}}));
    // The value alone would prove nothing, as the keychain holds the same sk-old. The unchanged
    // count shows that it came from the cache.
    EXPECT_EQ(store->gets, gets);
}

// Follows one successful store through its three effects: the item, the event and the cache entry.
TEST_F(CredentialsTest, StoreWritesTheFieldsUntrimmedCachesThemAndTellsTheWindows) {
    ASSERT_TRUE(credentials::set_provider_credential("anthropic-api-key", {{"ANTHROPIC_API_KEY", " sk-test "}}));
    // Sanitising uses white space only to decide whether a value is blank. The value goes out as
    // it was given, with the space on each side.
    EXPECT_EQ(store->item(ANTHROPIC_ITEM), R"({"ANTHROPIC_API_KEY":" sk-test "})");
    EXPECT_EQ(store->items().size(), 1u);

    const auto changed = events->named("provider-credential-changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_FALSE(changed[0].window);  // to every window
    // The payload names the access and nothing else, so the key itself does not travel to the
    // windows. A window that wants to know more has to ask again.
    EXPECT_EQ(changed[0].payload, json({{"access", "anthropic-api-key"}}));

    EXPECT_EQ(credentials::read_credential("anthropic-api-key"), (Credential{{"ANTHROPIC_API_KEY", " sk-test "}}));
    // No get since the test began: the store put the value in the cache itself instead of leaving
    // that to the next read.
    EXPECT_EQ(store->gets, 0);
}

TEST_F(CredentialsTest, AFailedWriteIsRetriedInPlaceAndOnlyTwoFailuresRefuse) {
    store->put(ANTHROPIC_ITEM, R"({"ANTHROPIC_API_KEY":"sk-old"})");

    // One write fails and the next succeeds. The sets count includes the failed attempt, so the
    // expected number is 2, while the caller sees a plain success and a single event.
    store->fail_next_sets = 1;
    ASSERT_TRUE(credentials::set_provider_credential("anthropic-api-key", {{"ANTHROPIC_API_KEY", "sk-new"}}));
    EXPECT_EQ(store->sets, 2);
    // The retry must not delete the item first. If it did and the second write failed as well, the
    // value stored before would be lost.
    EXPECT_EQ(store->removes, 0);
    EXPECT_EQ(store->item(ANTHROPIC_ITEM), R"({"ANTHROPIC_API_KEY":"sk-new"})");
    EXPECT_EQ(changed_events(), 1u);

    // Both writes fail: the stored value is still there (nothing was deleted in between), the
    // cache entry is gone so the next read asks the keychain, and no event goes out.
    store->fail_sets = true;
    auto refused = credentials::set_provider_credential("anthropic-api-key", {{"ANTHROPIC_API_KEY", "sk-lost"}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), STORE_REFUSED);
    // Two attempts by the first store and two by this one. A third attempt would show up here.
    EXPECT_EQ(store->sets, 4);
    EXPECT_EQ(store->removes, 0);
    EXPECT_EQ(store->item(ANTHROPIC_ITEM), R"({"ANTHROPIC_API_KEY":"sk-new"})");
    EXPECT_EQ(changed_events(), 1u);
    EXPECT_EQ(credentials::read_credential("anthropic-api-key"), (Credential{{"ANTHROPIC_API_KEY", "sk-new"}}));
    // The first store had cached sk-new, so without the failed store this read would have needed
    // no get. The one get shows that the entry was dropped and the value fetched again.
    EXPECT_EQ(store->gets, 1);
}

// Without an account there is no item name to build. Storing then fails with the same text as a
// rejected write, while clearing has nothing to delete and so has already reached its goal.
TEST_F(CredentialsTest, WithNoAccountStoringFailsAndClearingSucceeds) {
    accounts::set_current(std::nullopt);
    auto stored = credentials::set_provider_credential("openai-api-key", {{"OPENAI_API_KEY", "sk-o"}});
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error(), STORE_REFUSED);
    EXPECT_EQ(store->sets, 0);
    EXPECT_TRUE(store->items().empty());

    EXPECT_TRUE(credentials::clear_provider_credential("openai-api-key"));
    EXPECT_EQ(store->removes, 0);
    // The clear is announced although no item was touched; the refused store before it added no
    // event.
    EXPECT_EQ(changed_events(), 1u);
}

// The items of two accounts are set up for the same access, so the test can also see that clearing
// stays within the current account.
TEST_F(CredentialsTest, ClearDeletesCachesTheAbsenceAndNeedsNoItemNorKind) {
    store->put("user_01:cred:google-api-key", R"({"GEMINI_API_KEY":"g"})");
    store->put("user_02:cred:google-api-key", R"({"GEMINI_API_KEY":"other account"})");
    ASSERT_TRUE(credentials::read_credential("google-api-key"));

    ASSERT_TRUE(credentials::clear_provider_credential("google-api-key"));
    EXPECT_FALSE(store->item("user_01:cred:google-api-key"));
    EXPECT_TRUE(store->item("user_02:cred:google-api-key"));
    const int gets = store->gets;
    EXPECT_FALSE(credentials::read_credential("google-api-key"));
    // The clear left a known absence in the cache, so this read asks the keychain for nothing.
    EXPECT_EQ(store->gets, gets);

    EXPECT_TRUE(credentials::clear_provider_credential("openai-api-key"));     // no item
    EXPECT_TRUE(credentials::clear_provider_credential("not-a-kind-at-all"));  // no kind
    const auto changed = events->named("provider-credential-changed");
    // One event for each clear that succeeded: the google item, the missing openai item and the
    // access without a kind. Clearing, unlike storing, does not check the access against the
    // table.
    ASSERT_EQ(changed.size(), 3u);
    EXPECT_EQ(changed[2].payload, json({{"access", "not-a-kind-at-all"}}));

    // The google item is already gone, but a delete that fails is still reported and not taken for
    // a missing item. The event count stays at 3.
    store->fail_removes = true;
    auto refused = credentials::clear_provider_credential("google-api-key");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "couldn't delete the credential from the keychain");
    EXPECT_EQ(changed_events(), 3u);
}

// A read that was waiting on the keychain when a store began must not put the older value back.
TEST_F(CredentialsTest, AReadAnsweredAfterAStoreBeganLeavesTheStoredValueCached) {
    store->put(ANTHROPIC_ITEM, R"({"ANTHROPIC_API_KEY":"sk-old"})");
    // The read stops inside the keychain's get until it is released. Waiting for that get before
    // storing fixes the order: if the store came first, the read would be answered from the cache
    // and there would be no race to test.
    store->hold_gets();
    auto reading = std::async(std::launch::async, [] { return credentials::read_credential("anthropic-api-key"); });
    store->wait_for_gets(1);

    ASSERT_TRUE(credentials::set_provider_credential("anthropic-api-key", {{"ANTHROPIC_API_KEY", "sk-new"}}));
    store->release_gets();
    // The late read answers what the cache holds by then.
    EXPECT_EQ(reading.get(), (Credential{{"ANTHROPIC_API_KEY", "sk-new"}}));

    // Asks again because the answer of the late read does not show what it left in the cache. Had
    // it put sk-old back, this is where it would appear.
    EXPECT_EQ(credentials::read_credential("anthropic-api-key"), (Credential{{"ANTHROPIC_API_KEY", "sk-new"}}));
    EXPECT_EQ(store->gets, 1);
}

// A read that began while a store was in flight (and so may have seen the item before the write)
// caches nothing, even when it answers after the store ended.
TEST_F(CredentialsTest, AReadThatBeganDuringAStoreCachesNothing) {
    store->put(ANTHROPIC_ITEM, R"({"ANTHROPIC_API_KEY":"sk-old"})");
    // Only writes are held, so the store has begun and is waiting inside its write while reads
    // still go through.
    store->hold_sets();
    auto storing = std::async(std::launch::async, [] {
        return credentials::set_provider_credential("anthropic-api-key", {{"ANTHROPIC_API_KEY", "sk-new"}});
    });
    store->wait_for_sets(1);

    // Not held: it reads the old item at once, while the write waits.
    EXPECT_EQ(credentials::read_credential("anthropic-api-key"), (Credential{{"ANTHROPIC_API_KEY", "sk-old"}}));

    // From here on reads are held as well. The late read begins during the store and is kept until
    // the store has ended.
    store->hold_gets();
    auto late = std::async(std::launch::async, [] { return credentials::read_credential("anthropic-api-key"); });
    store->wait_for_gets(2);
    store->release_sets();
    // The store must have ended before the read is released. By then sk-new is in the cache, and
    // the late read answers with it instead of with what it got from the keychain.
    ASSERT_TRUE(storing.get());
    store->release_gets();
    EXPECT_EQ(late.get(), (Credential{{"ANTHROPIC_API_KEY", "sk-new"}}));

    EXPECT_EQ(credentials::read_credential("anthropic-api-key"), (Credential{{"ANTHROPIC_API_KEY", "sk-new"}}));
    // The two gets are the two reads made during the store; the last read came from the cache.
    EXPECT_EQ(store->gets, 2);
}

// A read that began before a failed store is not cached either: the keychain may hold anything.
TEST_F(CredentialsTest, AReadSpanningAFailedStoreIsNotCached) {
    store->put(ANTHROPIC_ITEM, R"({"ANTHROPIC_API_KEY":"sk-old"})");
    store->hold_gets();
    auto reading = std::async(std::launch::async, [] { return credentials::read_credential("anthropic-api-key"); });
    store->wait_for_gets(1);
    // Set while the read is still held, so the store begins and fails entirely within the time of
    // the read.
    store->fail_sets = true;
    EXPECT_FALSE(credentials::set_provider_credential("anthropic-api-key", {{"ANTHROPIC_API_KEY", "sk-new"}}));
    store->release_gets();
    // The failed store left no entry to prefer, so the read returns the value it got itself.
    // Returning it is fine; keeping it is not.
    EXPECT_EQ(reading.get(), (Credential{{"ANTHROPIC_API_KEY", "sk-old"}}));

    EXPECT_TRUE(credentials::read_credential("anthropic-api-key"));
    // The second get shows that the late read's sk-old was not cached, although in this test the
    // keychain still holds it.
    EXPECT_EQ(store->gets, 2);
}

// An account switch while a store is in flight: the value belongs to the old account and must not
// appear in the new account's cache.
TEST_F(CredentialsTest, AChangeThatSpansForgetAllCachesNothing) {
    // The new account has a value of its own, so a leak from the old account would show as sk-one
    // in place of sk-two.
    store->put("user_02:cred:anthropic-api-key", R"({"ANTHROPIC_API_KEY":"sk-two"})");
    store->hold_sets();
    auto storing = std::async(std::launch::async, [] {
        return credentials::set_provider_credential("anthropic-api-key", {{"ANTHROPIC_API_KEY", "sk-one"}});
    });
    store->wait_for_sets(1);
    ASSERT_TRUE(accounts::set_current("user_02"));
    // Forgetting comes after the switch. The other way round, a read between the two calls could
    // fill the cache again from the old account's item.
    credentials::forget_all();
    store->release_sets();
    // The store still counts as a success and is announced, for the write itself worked. Only the
    // cache entry is withheld.
    ASSERT_TRUE(storing.get());
    EXPECT_EQ(changed_events(), 1u);
    // The store was made when the change began: the value went to the old account's item.
    EXPECT_EQ(store->item(ANTHROPIC_ITEM), R"({"ANTHROPIC_API_KEY":"sk-one"})");

    EXPECT_EQ(credentials::read_credential("anthropic-api-key"), (Credential{{"ANTHROPIC_API_KEY", "sk-two"}}));
    // The one get shows that the value was read from the new account's item and not found in the
    // cache.
    EXPECT_EQ(store->gets, 1);
}

TEST_F(CredentialsTest, AfterForgetAllReadsGoToTheNewAccountsItems) {
    store->put(ANTHROPIC_ITEM, R"({"ANTHROPIC_API_KEY":"sk-one"})");
    ASSERT_TRUE(credentials::read_credential("anthropic-api-key"));
    // Caches an absence next to the value read above, so the test sees both sorts of entry go away
    // with forget_all.
    ASSERT_FALSE(credentials::read_credential("openai-api-key"));

    ASSERT_TRUE(accounts::set_current("user_02"));
    store->put("user_02:cred:openai-api-key", R"({"OPENAI_API_KEY":"sk-o"})");
    credentials::forget_all();
    EXPECT_FALSE(credentials::read_credential("anthropic-api-key"));
    EXPECT_EQ(credentials::read_credential("openai-api-key"), (Credential{{"OPENAI_API_KEY", "sk-o"}}));
    // Two gets before the switch and two after it: nothing cached for user_01 answered for
    // user_02.
    EXPECT_EQ(store->gets, 4);
}

// Drives the cache directly, without a keychain or threads, so each interleaving can be written
// out in order. A read takes a snapshot before it asks the keychain and offers its result with it
// afterwards. A change takes a ticket when it begins and ends by publishing or abandoning it.
TEST(CredCache, PublishingRules) {
    using credentials::CredCache;
    const Credential one{{"ANTHROPIC_API_KEY", "1"}};
    const Credential two{{"ANTHROPIC_API_KEY", "2"}};
    const std::string a = "anthropic-api-key";

    CredCache cache;
    auto seen = cache.snapshot(a);
    cache.publish_read(a, seen, one);
    EXPECT_EQ(cache.entries.at(a), one);

    // A change that began after the snapshot.
    seen = cache.snapshot(a);
    auto ticket = cache.begin_mutation(a);
    // Beginning a change drops the entry at once, before its outcome is known, so the old value is
    // not served while the write is under way.
    EXPECT_FALSE(cache.entries.count(a));
    EXPECT_EQ(ticket.generation, 1u);
    cache.publish_read(a, seen, one);
    // The snapshot is older than the change, so the read's value may be the one being replaced and
    // is turned away.
    EXPECT_FALSE(cache.entries.count(a));
    // A snapshot taken during the change.
    auto during = cache.snapshot(a);
    EXPECT_FALSE(during.quiet);
    cache.publish_mutation(a, ticket, two);
    EXPECT_EQ(cache.entries.at(a), two);
    EXPECT_EQ(cache.pending.at(a), 0u);
    // Emptied by hand so that the next check means something: with the published value still
    // there, count could not tell whether the read had been refused.
    cache.entries.clear();
    // The change this snapshot ran into has ended by now. The snapshot therefore has to carry the
    // fact that one was pending when it was taken, which is what quiet being false records.
    cache.publish_read(a, during, one);
    EXPECT_FALSE(cache.entries.count(a));

    // Two changes overlapping: only the later one's value may be cached.
    auto first = cache.begin_mutation(a);
    auto second = cache.begin_mutation(a);
    cache.publish_mutation(a, first, one);
    EXPECT_FALSE(cache.entries.count(a));
    cache.publish_mutation(a, second, std::nullopt);
    // An entry without a value and no entry at all are different things: the first says that the
    // keychain holds nothing, the second that it has to be asked.
    ASSERT_TRUE(cache.entries.count(a));
    EXPECT_FALSE(cache.entries.at(a));  // a known absence

    // Forgetting: a change or a read begun before it caches nothing.
    seen = cache.snapshot(a);
    ticket = cache.begin_mutation(a);
    // Falls between the beginning of the change and its end, as an account switch would. The
    // ticket is then worthless, and publishing with it must leave the cache empty.
    cache.forget();
    cache.publish_mutation(a, ticket, one);
    EXPECT_TRUE(cache.entries.empty());
    seen = cache.snapshot(a);
    cache.forget();
    cache.publish_read(a, seen, one);
    EXPECT_TRUE(cache.entries.empty());

    // A failed change ends its pending count, never below zero.
    cache.begin_mutation(a);
    // One change was begun and two are ended. The second call finds nothing left to end, and the
    // count stays at 0. If it went below, the access would no longer look quiet and its reads
    // would stop being cached.
    cache.abandon_mutation(a);
    cache.abandon_mutation(a);
    EXPECT_EQ(cache.pending.at(a), 0u);
    EXPECT_TRUE(cache.snapshot(a).quiet);
}

// ---- The older items ----

TEST_F(CredentialsTest, AdoptionMovesOlderItemsUnlessTheAccountHasOne) {
    testing_support::LogCapture logs(logging::Level::warn);
    store->put("cred:anthropic-api-key", R"({"ANTHROPIC_API_KEY":"old-a"})");
    store->put("cred:openai-api-key", R"({"OPENAI_API_KEY":"old-o"})");
    store->put("user_01:cred:openai-api-key", R"({"OPENAI_API_KEY":"mine"})");
    store->put("cred:mistral-api-key", "not a kind: left alone");
    ASSERT_FALSE(credentials::read_credential("anthropic-api-key"));  // an absence in the cache

    credentials::adopt_legacy();
    EXPECT_EQ(store->item(ANTHROPIC_ITEM), R"({"ANTHROPIC_API_KEY":"old-a"})");
    // The older item is deleted as well as copied, so a later adoption finds nothing more to do
    // for this access.
    EXPECT_FALSE(store->item("cred:anthropic-api-key"));
    EXPECT_EQ(store->item("user_01:cred:openai-api-key"), R"({"OPENAI_API_KEY":"mine"})");
    EXPECT_EQ(store->item("cred:openai-api-key"), R"({"OPENAI_API_KEY":"old-o"})");
    EXPECT_TRUE(store->item("cred:mistral-api-key"));

    const auto lines = logs.lines();
    // A single warning, for openai. Neither the completed move nor the item that is no kind is
    // worth one.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, "tolvane_desktop_lib::credentials");
    EXPECT_EQ(lines[0].message, "credentials: the account holds openai-api-key; the old entry stays");
    // Neither the cache nor the windows hear of it.
    EXPECT_FALSE(credentials::read_credential("anthropic-api-key"));
    EXPECT_EQ(changed_events(), 0u);
}

TEST_F(CredentialsTest, AdoptionFailuresAreWarningsOnly) {
    struct Case {
        const char* name;
        std::function<void(credentials_testing::GatedStore&)> arrange;
        std::optional<std::string> account_item;  // afterwards
        bool old_item_left;
        std::string warning;
    };
    // Each case breaks a different step. With the writes failing nothing is copied; with the
    // delete failing the value ends up in both places, and the warning says "copied, not moved".
    // In every case the old item remains, so no value is lost.
    const std::vector<Case> cases = {
        {"both writes fail", [](auto& s) { s.fail_sets = true; }, std::nullopt, true,
         "credentials: the old entry for anthropic-api-key was not moved to the account"},
        {"the delete fails", [](auto& s) { s.fail_removes = true; }, R"({"ANTHROPIC_API_KEY":"old-a"})", true,
         "credentials: the old entry for anthropic-api-key was copied, not moved"},
        // A failed read of the account's item is not taken as "none": nothing is overwritten.
        {"the account's item cannot be read",
         [](auto& s) {
             s.put(ANTHROPIC_ITEM, R"({"ANTHROPIC_API_KEY":"mine"})");
             // Only this one item becomes unreadable. Failing all gets would also stop the read of
             // the old item, and the rule about the account's own item would not be reached.
             s.make_unreadable(ANTHROPIC_ITEM);
         },
         R"({"ANTHROPIC_API_KEY":"mine"})", true,
         "credentials: the old entry for anthropic-api-key was not moved to the account"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = std::make_shared<credentials_testing::GatedStore>();
        // A new store for each case keeps one case's failures and items from reaching the next.
        // The fixture's own store is no longer in use after this, so the checks go through fresh.
        credentials::set_backend(fresh);
        fresh->put("cred:anthropic-api-key", R"({"ANTHROPIC_API_KEY":"old-a"})");
        c.arrange(*fresh);
        testing_support::LogCapture logs(logging::Level::warn);
        credentials::adopt_legacy();
        // Both sides are optional, so nullopt in the table demands that the account has no item at
        // all.
        EXPECT_EQ(fresh->item(ANTHROPIC_ITEM), c.account_item);
        EXPECT_EQ(fresh->item("cred:anthropic-api-key").has_value(), c.old_item_left);
        EXPECT_TRUE(logs.contains(c.warning)) << testing::PrintToString(logs.messages());
    }
}

// ---- Commands ----

class CredentialCommands : public CredentialsTest {
protected:
    // An override replaces the base's SetUp, so the fixture's own preparation only happens because
    // it is called by name here.
    void SetUp() override {
        CredentialsTest::SetUp();
        credentials::register_commands(commands);
    }
    tolvane::Commands commands;
};

TEST_F(CredentialCommands, StoreTestAndClear) {
    // Starts before the first command so that the messages of all of them, successful or not, are
    // there for the search at the end.
    testing_support::LogCapture logs;
    auto stored = testing_support::call_command(
        commands, "set_provider_credential",
        {{"access", "anthropic-api-key"}, {"fields", {{"ANTHROPIC_API_KEY", " sk-test "}}}});
    ASSERT_TRUE(stored.ok) << stored.value.dump();
    // A command with nothing to return answers with null, so success has to be read from ok and
    // not from the value.
    EXPECT_EQ(stored.value, nullptr);
    EXPECT_EQ(testing_support::call_command(commands, "has_provider_credential", {{"access", "anthropic-api-key"}}).value,
              true);
    EXPECT_EQ(testing_support::call_command(commands, "has_provider_credential", {{"access", "openai-api-key"}}).value,
              false);

    auto refused = testing_support::call_command(
        commands, "set_provider_credential", {{"access", "mistral-api-key"}, {"fields", {{"MISTRAL_API_KEY", "k"}}}});
    EXPECT_FALSE(refused.ok);
    // A refusal reaches the caller as the same text that the direct call gives, without a prefix
    // or a wrapping object.
    EXPECT_EQ(refused.value, "unsupported credential access: mistral-api-key");

    store->fail_sets = true;
    auto rejected = testing_support::call_command(
        commands, "set_provider_credential",
        {{"access", "openai-api-key"}, {"fields", {{"OPENAI_API_KEY", "sk-secret-o"}}}});
    EXPECT_FALSE(rejected.ok);
    EXPECT_EQ(rejected.value, STORE_REFUSED);

    // A number where a string is wanted is refused before the store begins. fail_sets is still on,
    // but the count below shows that no write was tried.
    auto wrong = testing_support::call_command(commands, "set_provider_credential",
                                               {{"access", "openai-api-key"}, {"fields", {{"OPENAI_API_KEY", 5}}}});
    EXPECT_FALSE(wrong.ok);
    // One write for the stored anthropic key and two for the rejected openai key. The unsupported
    // access and the wrong type add none.
    EXPECT_EQ(store->sets, 3);

    auto cleared = testing_support::call_command(commands, "clear_provider_credential", {{"access", "anthropic-api-key"}});
    ASSERT_TRUE(cleared.ok);
    EXPECT_EQ(cleared.value, nullptr);
    EXPECT_FALSE(store->item(ANTHROPIC_ITEM));
    // One event for the store and one for the clear; the three refused calls sent none.
    EXPECT_EQ(changed_events(), 2u);

    // The keys stored and rejected by the keychain above begin with "sk-", so this catches a
    // message that quotes one of them, whether the command succeeded or failed.
    for (const auto& line : logs.messages()) {
        EXPECT_EQ(line.find("sk-"), std::string::npos) << line;
    }
}

}  // namespace credentials_test
}  // namespace
