// Conversation records: the tab operations, the JSON writers' key order and what they leave out,
// and the readers' rules (object and array forms, defaults, repeated keys, null and mistyped
// values, the range of the read mark).
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json/json.h"
#include "lib/conversation.h"

namespace {

using tolvane::Conversation;
using tolvane::Conversations;

// The default title equals the one Conversation::create() gives. The id is chosen by the caller,
// so expected lists can name records directly instead of working with random ids.
Conversation chat(const std::string& id, const std::string& title = "New chat") {
    Conversation c;
    c.id = id;
    c.title = title;
    return c;
}

// The records are a, b and c whatever is passed in, and `open` and `active` are stored without any
// check. That lets a test build broken states, such as an open id "x" with no record. Going
// through add() would not do, because it opens every record it appends and makes it active.
Conversations tabs(const std::vector<std::string>& open, std::optional<std::string> active) {
    Conversations cs;
    for (const auto& id : {"a", "b", "c"}) cs.conversations.push_back(chat(id));
    cs.open = open;
    cs.active_id = std::move(active);
    return cs;
}

// Iterating an ordered_json follows insertion order, so the result is the order in which the
// writer put its keys. A plain nlohmann::json would sort them by name, and the order checks would
// prove nothing.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// ---- Records ----------------------------------------------------------------------------------

TEST(ConversationRecord, ANewRecordHasAFreshIdAndWritesOnlyItsFourKeys) {
    // Two records are made because freshness only shows by comparison: a fixed id would pass every
    // later check on `a` alone.
    const Conversation a = Conversation::create(), b = Conversation::create();
    EXPECT_NE(a.id, b.id);
    ASSERT_EQ(a.id.size(), 36u);
    // In the 36-character UUID text, 8 digits, a hyphen, 4 digits and another hyphen come before
    // index 14. That position holds the version digit, and 4 means a random UUID.
    EXPECT_EQ(a.id[14], '4');
    // Only lower-case hex digits and hyphens pass, so an id written in upper case would fail here.
    // The whole id is printed with the failure because a single character says little.
    for (char ch : a.id) EXPECT_TRUE(ch == '-' || std::isdigit(ch) || (ch >= 'a' && ch <= 'f')) << a.id;
    EXPECT_EQ(a.title, "New chat");
    EXPECT_EQ(a.read_seq, 0u);
    // The whole text is compared, which fixes the two-space indent and the key order as well as
    // the content. An empty setup and a zero read mark are still written, while user_renamed and
    // provider_sessions are left out at their defaults.
    EXPECT_EQ(tolvane::conversation_pretty(a),
              "{\n  \"id\": \"" + a.id + "\",\n  \"title\": \"New chat\",\n  \"setup\": {},\n  \"read_seq\": 0\n}");
}

TEST(ConversationRecord, WritesOptionalKeysOnlyWhenTheyHoldSomething) {
    auto c = chat("x", "T");
    c.user_renamed = true;
    // A stored false is a choice and must be written. Only an optional that holds nothing is left
    // out, so a writer testing the value instead of its presence would lose this key.
    c.setup.sandbox_enabled = false;
    // The providers are given in reverse alphabetical order on purpose. The std::map sorts them,
    // so claude comes before openai in the output whatever order they were bound in.
    c.provider_sessions = {{"openai", "o-1"}, {"claude", "c-1"}};
    c.read_seq = 7;
    const auto out = tolvane::conversation_to_json(c);
    // With every optional part filled, all six keys appear, and user_renamed takes its place
    // between title and setup rather than at the end.
    EXPECT_EQ(keys_of(out), (std::vector<std::string>{"id", "title", "user_renamed", "setup", "provider_sessions",
                                                      "read_seq"}));
    EXPECT_EQ(json::compact(out["setup"]), R"({"sandbox_enabled":false})");
    EXPECT_EQ(json::compact(out["provider_sessions"]), R"({"claude":"c-1","openai":"o-1"})");

    // The values are positional: provider, model, effort, permission mode, sandbox flag. Moving a
    // member of ConversationSetup would change what this and the other brace-initialized setups in
    // these tests mean.
    tolvane::ConversationSetup full{"claude", "m", "high", "plan", true};
    EXPECT_EQ(json::compact(tolvane::setup_to_json(full)),
              R"({"provider":"claude","model":"m","effort":"high","permission_mode":"plan","sandbox_enabled":true})");
}

TEST(ConversationRecord, WritesTheConversationsKeysIntoTheEnclosingObject) {
    // The object already holds a key, which shows that the writer adds to what it is given and
    // keeps what was there in front of its own keys.
    nlohmann::ordered_json object = {{"other", 1}};
    tolvane::write_conversations(Conversations{}, object);
    // An empty list of records is left out altogether, but `open` and `active_id` are written even
    // when there is nothing to say, as an empty array and a null.
    EXPECT_EQ(json::compact(object), R"({"other":1,"open":[],"active_id":null})");
    object = nlohmann::ordered_json::object();
    tolvane::write_conversations(tabs({"b"}, "b"), object);
    EXPECT_EQ(keys_of(object), (std::vector<std::string>{"conversations", "open", "active_id"}));
    // All three records are written although only b is open. Writing just the open ones would lose
    // the closed conversations.
    EXPECT_EQ(object["conversations"].size(), 3u);
    EXPECT_EQ(object["active_id"], "b");
}

TEST(ConversationRecord, BindingTheSameSessionAgainChangesNothing) {
    auto c = chat("a");
    // The return value says whether the map changed. A new provider or a new session id for a
    // known provider gives true, and the identical pair gives false.
    EXPECT_TRUE(c.bind_session("claude", "s-1"));
    EXPECT_FALSE(c.bind_session("claude", "s-1"));
    EXPECT_TRUE(c.bind_session("claude", "s-2"));
    // Entries are kept per provider, so the same session id under another provider is a second
    // entry and does not disturb the first.
    EXPECT_TRUE(c.bind_session("openai", "s-1"));
    EXPECT_EQ(c.provider_sessions, (std::map<std::string, std::string>{{"claude", "s-2"}, {"openai", "s-1"}}));
}

// ---- Tab operations ---------------------------------------------------------------------------

TEST(ConversationTabs, CloseMovesTheActiveTabRightThenLeftAndKeepsTheRecord) {
    // `answer` is what close() returns on success: the id of the new active tab, or nothing when
    // the active tab did not have to move.
    struct Case {
        std::vector<std::string> open;
        std::string active;
        std::string closing;
        std::optional<std::string> answer;
        std::vector<std::string> open_after;
        std::string active_after;
    };
    // In the first row b is closed at index 1, which leaves a, c, and c now stands at index 1 and
    // becomes active. In the second row c is closed at index 2, nothing follows it, and the choice
    // falls back to b on its left. Closing a while b is active moves nothing and answers nullopt.
    const std::vector<Case> cases = {
        {{"a", "b", "c"}, "b", "b", "c", {"a", "c"}, "c"},
        {{"a", "b", "c"}, "c", "c", "b", {"a", "b"}, "b"},
        {{"a", "b", "c"}, "b", "a", std::nullopt, {"b", "c"}, "b"},
        {{"a", "b", "c"}, "a", "a", "b", {"b", "c"}, "b"},
        {{"a", "b"}, "b", "b", "a", {"a"}, "a"},
    };
    for (const auto& c : cases) {
        auto cs = tabs(c.open, c.active);
        auto answer = cs.close(c.closing);
        // This checks that the call succeeded, not that it named a tab. A success holding nullopt
        // is valid, and only a failure carries an error text.
        ASSERT_TRUE(answer) << c.closing << ": " << answer.error();
        EXPECT_EQ(*answer, c.answer) << c.closing;
        EXPECT_EQ(cs.open, c.open_after) << c.closing;
        EXPECT_EQ(cs.active_id, c.active_after) << c.closing;
        EXPECT_NE(cs.find(c.closing), nullptr) << "the record stays";
        // A closed conversation has to be reachable for reopening, so besides still having its
        // record it must be listed among the closed ids.
        const auto closed = cs.closed_ids();
        EXPECT_NE(std::find(closed.begin(), closed.end(), c.closing), closed.end()) << c.closing;
    }
}

TEST(ConversationTabs, CloseRefusesTheLastTabAndUnknownIds) {
    struct Case {
        std::vector<std::string> open;
        std::string closing;
        std::string error;
    };
    // The number of open tabs is judged before the id. With one tab or none, even the unknown
    // "zzz" gets the last-conversation error. With two open, c has a record but no tab and is
    // reported the same way as an id without a record.
    for (const auto& c : std::vector<Case>{{{"a"}, "a", "Cannot close the last conversation"},
                                           {{"a"}, "zzz", "Cannot close the last conversation"},
                                           {{}, "a", "Cannot close the last conversation"},
                                           {{"a", "b"}, "c", "Conversation not found"},
                                           {{"a", "b"}, "zzz", "Conversation not found"}}) {
        // An empty `open` has no first element, so the active id has to stay empty for that row;
        // reading open[0] there would be out of bounds.
        auto cs = tabs(c.open, c.open.empty() ? std::nullopt : std::optional<std::string>(c.open[0]));
        const auto before = cs.open;
        auto answer = cs.close(c.closing);
        ASSERT_FALSE(answer) << c.closing;
        EXPECT_EQ(answer.error(), c.error);
        // A refusal must come before any change to the list, otherwise the caller would see an
        // error together with a tab that has gone.
        EXPECT_EQ(cs.open, before);
    }
}

TEST(ConversationTabs, ActivateOnlyOpenTabs) {
    // Both outcomes are checked against the same list, so the refused call also has to leave the
    // earlier active tab in place rather than clear it.
    auto cs = tabs({"a", "b"}, "a");
    EXPECT_FALSE(cs.activate("c"));  // a closed record
    EXPECT_EQ(cs.active_id, "a");
    EXPECT_TRUE(cs.activate("b"));
    EXPECT_EQ(cs.active_id, "b");
    // A list without records or tabs must refuse as well, without storing the id it was asked for.
    Conversations empty;
    EXPECT_FALSE(empty.activate("a"));
    EXPECT_EQ(empty.active_id, std::nullopt);
}

TEST(ConversationTabs, AddOpensTheRecordAsTheLastActiveTab) {
    auto cs = tabs({"a"}, "a");
    // A single add() does three things that have to stay together: it appends the record, appends
    // its id to the open tabs and makes it active, replacing a.
    cs.add(chat("d"));
    EXPECT_EQ(cs.open, (std::vector<std::string>{"a", "d"}));
    EXPECT_EQ(cs.active_id, "d");
    EXPECT_EQ(cs.conversations.back().id, "d");
}

TEST(ConversationTabs, SettleRepairsOpenAndActive) {
    struct Case {
        std::vector<std::string> open;
        std::optional<std::string> active;
        std::vector<std::string> open_after;
        std::optional<std::string> active_after;
    };
    // The first row opens x, a, a, b with x active. x has no record and the second a is a
    // duplicate, so a, b remains, and since x is not open the first tab a becomes active. The
    // second row keeps b because it is still open. In the last two rows no tab is left, so the
    // active id is cleared, even where a record for it exists.
    for (const auto& c : std::vector<Case>{{{"x", "a", "a", "b"}, "x", {"a", "b"}, "a"},
                                           {{"x", "a", "a", "b"}, "b", {"a", "b"}, "b"},
                                           {{"x", "a", "a", "b"}, std::nullopt, {"a", "b"}, "a"},
                                           {{}, "a", {}, std::nullopt},
                                           {{"x"}, "x", {}, std::nullopt}}) {
        auto cs = tabs(c.open, c.active);
        cs.settle();
        EXPECT_EQ(cs.open, c.open_after);
        EXPECT_EQ(cs.active_id, c.active_after);
        EXPECT_EQ(cs.conversations.size(), 3u) << "settle removes no record";
    }
}

TEST(ConversationTabs, ForgetRemovesOnlyListedClosedRecords) {
    auto cs = tabs({"a", "b"}, "a");
    // One id for each outcome: c is closed and goes, a is open and stays although it is listed,
    // and "nobody" matches no record and is ignored. The removed records are returned to the
    // caller.
    auto removed = cs.forget({"c", "a", "nobody"});
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].id, "c");
    ASSERT_EQ(cs.conversations.size(), 2u);
    EXPECT_EQ(cs.open, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(cs.active_id, "a");
}

TEST(ConversationTabs, OpenConversationsFollowTabOrderAndSkipIdsWithoutRecord) {
    // "x" stands between two good ids, so skipping it must not end the walk. The records were
    // stored as a, b, c, which shows that the result follows the tabs and not the storage order.
    auto cs = tabs({"b", "x", "a"}, "b");
    std::vector<std::string> ids;
    for (const auto* c : cs.open_conversations()) ids.push_back(c->id);
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "a"}));
}

// ---- Readers ----------------------------------------------------------------------------------

TEST(ConversationReader, DefaultsWhatIsMissingAndKeepsWhatIsGiven) {
    // The title comes before the id here, and an unknown key with a nested value stands between
    // them. Keys are matched by name, and unknown ones are skipped whatever their value holds.
    auto read = tolvane::conversation_from_text(R"({"title":"T","unknown":[1,{"a":2}],"id":"x"})");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->id, "x");
    EXPECT_EQ(read->title, "T");
    EXPECT_FALSE(read->user_renamed);
    EXPECT_EQ(read->setup, tolvane::ConversationSetup{});
    EXPECT_TRUE(read->provider_sessions.empty());
    EXPECT_EQ(read->read_seq, 0u);
    EXPECT_EQ(read->query_count, 0u);

    // The read mark is 2^64 - 1, the largest value its type holds, and must not pass through a
    // double, which would round it. A null provider counts as absent, while the empty title is
    // kept as given.
    auto full = tolvane::conversation_from_text(
        R"({"read_seq":18446744073709551615,"provider_sessions":{"openai":"o","claude":"c"},"setup":{"model":"m",
            "provider":null,"sandbox_enabled":false},"user_renamed":true,"title":"","id":"x"})");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->read_seq, UINT64_MAX);
    EXPECT_TRUE(full->user_renamed);
    EXPECT_EQ(full->title, "");
    EXPECT_EQ(full->setup, (tolvane::ConversationSetup{std::nullopt, "m", std::nullopt, std::nullopt, false}));
    EXPECT_EQ(full->provider_sessions, (std::map<std::string, std::string>{{"claude", "c"}, {"openai", "o"}}));
}

TEST(ConversationReader, WrittenRecordsReadBackUnchanged) {
    auto c = Conversation::create();
    c.user_renamed = true;
    c.setup = {"gemini", "m", std::nullopt, "ask", true};
    c.provider_sessions = {{"gemini", "g"}};
    c.read_seq = 42;
    // Writing and reading must agree on every key. The absent effort is left out by the writer and
    // has to come back absent, not as an empty string.
    auto read = tolvane::conversation_from_text(tolvane::conversation_pretty(c));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->id, c.id);
    EXPECT_EQ(read->setup, c.setup);
    EXPECT_EQ(read->provider_sessions, c.provider_sessions);
    EXPECT_EQ(read->read_seq, 42u);
    EXPECT_TRUE(read->user_renamed);
}

TEST(ConversationReader, RefusesBadRecordsWithTheReadersMessage) {
    // `error` is compared in full, so the wording is part of the contract and rewording a reader's
    // message breaks these rows.
    struct Case {
        const char* text;
        const char* error;
    };
    // With both required keys missing, id is the one reported. A repeated known key is an error,
    // also inside the setup and in its array form. Keys with a default may be left out but not be
    // null. 1.0 is refused although it is whole, and 18446744073709551616 is one past the unsigned
    // range, so the parser yields a double and the message shows it as a floating point number. An
    // array needs at least id and title and takes at most six values.
    const std::vector<Case> cases = {
        {R"({"title":"T"})", "missing field `id`"},
        {R"({"id":"x"})", "missing field `title`"},
        {R"({})", "missing field `id`"},
        {R"({"id":"x","title":"T","id":"y"})", "duplicate field `id`"},
        {R"({"id":"x","title":"T","read_seq":1,"read_seq":1})", "duplicate field `read_seq`"},
        {R"({"id":"x","title":"T","setup":{"model":"a","model":"b"}})", "duplicate field `model`"},
        {R"(["x","T",false,{"effort":"a","effort":"b"}])", "duplicate field `effort`"},
        {R"({"id":"x","title":"T","read_seq":null})", "invalid type: null, expected u64"},
        {R"({"id":"x","title":"T","setup":null})", "invalid type: null, expected struct ConversationSetup"},
        {R"({"id":"x","title":"T","user_renamed":null})", "invalid type: null, expected a boolean"},
        {R"({"id":"x","title":"T","provider_sessions":null})", "invalid type: null, expected a map"},
        {R"({"id":null,"title":"T"})", "invalid type: null, expected a string"},
        {R"({"id":"x","title":7})", "invalid type: integer `7`, expected a string"},
        {R"({"id":"x","title":"T","read_seq":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"id":"x","title":"T","read_seq":1.0})", "invalid type: floating point `1.0`, expected u64"},
        {R"({"id":"x","title":"T","read_seq":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {R"({"id":"x","title":"T","provider_sessions":{"claude":1}})", "invalid type: integer `1`, expected a string"},
        {R"({"id":"x","title":"T","setup":{"model":3}})", "invalid type: integer `3`, expected a string"},
        {R"({"id":"x","title":"T","setup":{"sandbox_enabled":"yes"}})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"(["x"])", "invalid length 1, expected struct Conversation with 6 elements"},
        {R"([])", "invalid length 0, expected struct Conversation with 6 elements"},
        {R"(["x","T",false,{},{},0,"more"])", "invalid length 7, expected fewer elements in array"},
        {R"(["x","T",false,[null,null,null,null,null,null]])", "invalid length 6, expected fewer elements in array"},
        {R"("x")", "invalid type: string \"x\", expected struct Conversation"},
    };
    for (const auto& c : cases) {
        auto read = tolvane::conversation_from_text(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error(), c.error) << c.text;
    }
    // The text ends right after a colon, so it fails in the parser before any rule about records
    // applies. Only the position is checked, which leaves the parser's own wording free to change.
    auto malformed = tolvane::conversation_from_text("{\"id\":");
    ASSERT_FALSE(malformed);
    EXPECT_NE(malformed.error().find("at line 1"), std::string::npos) << malformed.error();
}

TEST(ConversationReader, RepeatedKeysTheRecordDoesNotClaimKeepTheLastValue) {
    // "extra" is unknown and the names under provider_sessions are data, so neither falls under
    // the duplicate rule that refuses a second `id`. For "claude" the later value b replaces a.
    auto read = tolvane::conversation_from_text(
        R"({"id":"x","title":"T","extra":1,"extra":2,"provider_sessions":{"claude":"a","claude":"b"}})");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->provider_sessions.at("claude"), "b");
}

TEST(ConversationReader, ArrayFormsTakeValuesInFieldOrder) {
    // Two values are enough, because everything after id and title has a default. The value passed
    // is a plain json, while the next one is an ordered_json, so the reader has to accept both
    // kinds.
    auto short_form = tolvane::conversation_from_json(nlohmann::json::array({"x", "T"}));
    ASSERT_TRUE(short_form) << short_form.error();
    EXPECT_EQ(short_form->id, "x");
    EXPECT_EQ(short_form->read_seq, 0u);

    // The values are id, title, user_renamed, setup, provider_sessions and read_seq. The setup is
    // an array of its own: its third value, null, leaves the effort absent, and the fifth is
    // missing, so the sandbox flag is absent too.
    auto full = tolvane::conversation_from_json(nlohmann::ordered_json::parse(
        R"(["x","T",true,["claude","m",null,"plan"],{"claude":"s"},9])"));
    ASSERT_TRUE(full) << full.error();
    EXPECT_TRUE(full->user_renamed);
    EXPECT_EQ(full->setup, (tolvane::ConversationSetup{"claude", "m", std::nullopt, "plan", std::nullopt}));
    EXPECT_EQ(full->provider_sessions.at("claude"), "s");
    EXPECT_EQ(full->read_seq, 9u);

    // A default applies only when the array ends before the position. A null that is present at
    // the third one is a value of the wrong type.
    auto bad = tolvane::conversation_from_json(nlohmann::json::array({"x", "T", nullptr}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid type: null, expected a boolean");
}

TEST(SetupReader, NullAndMissingAreAbsentOtherTypesFail) {
    // `setup` is empty in the rows that must fail, and `error` is read only for those; elsewhere
    // it is just "".
    struct Case {
        const char* text;
        std::optional<tolvane::ConversationSetup> setup;
        const char* error;
    };
    // An empty string is a value and stays distinct from an absent one. An empty array is valid
    // here, unlike for a conversation, because a setup has no required field. Null is accepted for
    // a field but not for the setup itself.
    const std::vector<Case> cases = {
        {R"({})", tolvane::ConversationSetup{}, ""},
        {R"({"model":null,"provider":"openai","other":5})",
         tolvane::ConversationSetup{"openai", std::nullopt, std::nullopt, std::nullopt, std::nullopt}, ""},
        {R"({"effort":"","permission_mode":"","sandbox_enabled":true})",
         tolvane::ConversationSetup{std::nullopt, std::nullopt, "", "", true}, ""},
        {R"([])", tolvane::ConversationSetup{}, ""},
        {R"(["a","b","c","d",false])", tolvane::ConversationSetup{"a", "b", "c", "d", false}, ""},
        {R"(["a","b","c","d",false,1])", std::nullopt, "invalid length 6, expected fewer elements in array"},
        {R"({"model":1})", std::nullopt, "invalid type: integer `1`, expected a string"},
        {R"({"sandbox_enabled":"true"})", std::nullopt, "invalid type: string \"true\", expected a boolean"},
        {R"(null)", std::nullopt, "invalid type: null, expected struct ConversationSetup"},
    };
    for (const auto& c : cases) {
        // Each text goes through both JSON types, since the reader is used with either and must
        // give the same setup or refuse in both.
        auto read = tolvane::setup_from_json(nlohmann::json::parse(c.text));
        auto read_ordered = tolvane::setup_from_json(nlohmann::ordered_json::parse(c.text));
        if (c.setup) {
            ASSERT_TRUE(read) << c.text << ": " << read.error();
            EXPECT_EQ(*read, *c.setup) << c.text;
            ASSERT_TRUE(read_ordered) << c.text;
            EXPECT_EQ(*read_ordered, *c.setup) << c.text;
        } else {
            ASSERT_FALSE(read) << c.text;
            EXPECT_EQ(read.error(), c.error) << c.text;
            ASSERT_FALSE(read_ordered) << c.text;
        }
    }
}

TEST(ConversationsReader, EveryKeyIsOptionalAndActiveIdMayBeNull) {
    // An empty object is what a place without any saved conversations looks like, so it must read
    // as an empty list and not as a missing-field error.
    auto empty = tolvane::conversations_from_json(nlohmann::ordered_json::object());
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->conversations.empty());
    EXPECT_TRUE(empty->open.empty());
    EXPECT_EQ(empty->active_id, std::nullopt);

    // The list mixes an object record with an array record, and the unrelated folder key is
    // ignored. The tabs are b, a while the records are a, b, so the tab order must survive
    // independently of the record order.
    auto read = tolvane::conversations_from_json(nlohmann::ordered_json::parse(
        R"({"folder":"/w","conversations":[{"id":"a","title":"A"},["b","B"]],"open":["b","a"],"active_id":null})"));
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->conversations.size(), 2u);
    EXPECT_EQ(read->conversations[1].title, "B");
    EXPECT_EQ(read->open, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(read->active_id, std::nullopt);

    // The null active id is written as null and must be accepted again, so a list without an
    // active tab can be saved and restored.
    nlohmann::ordered_json written = nlohmann::ordered_json::object();
    tolvane::write_conversations(*read, written);
    auto again = tolvane::conversations_from_json(written);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->open, read->open);
    EXPECT_EQ(again->conversations.size(), 2u);

    // Each text has a single fault: a record without a title, a null tab list, a tab id that is a
    // number, an active id that is a number, and an object where the record list belongs. Null is
    // fine for the active id only, not for `open`.
    for (const char* text : {R"({"conversations":[{"id":"a"}]})", R"({"open":null})", R"({"open":[1]})",
                             R"({"active_id":3})", R"({"conversations":{}})"}) {
        EXPECT_FALSE(tolvane::conversations_from_json(nlohmann::ordered_json::parse(text))) << text;
    }
}

// ---- Shared record lists ----------------------------------------------------------------------

// A copy shares the list and its records until one side changes: the change is that side's own,
// the other keeps what it held, and the records neither changed stay shared.
TEST(ConversationRecordList, ACopySharesTheRecordsUntilEitherChangesOne) {
    Conversations original = tabs({"a", "b", "c"}, "a");
    Conversations copy = original;
    // same_list() asks whether both sides share one list, which is stronger than equal values. A
    // copy that duplicated every record would compare equal but fail here.
    EXPECT_TRUE(copy.conversations.same_list(original.conversations));

    // The write goes through the pointer that find() returns, so the copy must have stopped
    // sharing record a by the time the pointer is handed out. Otherwise the new title would show
    // up in the original as well.
    copy.find("a")->title = "Changed";
    EXPECT_EQ(original.find("a")->title, "New chat");
    EXPECT_EQ(copy.find("a")->title, "Changed");
    EXPECT_FALSE(copy.conversations.same_list(original.conversations));
    // Only record 0 was split off. Record 1 is still one object seen from both lists, although the
    // lists themselves are now separate.
    EXPECT_FALSE(copy.conversations.same_record(0, original.conversations, 0));
    EXPECT_TRUE(copy.conversations.same_record(1, original.conversations, 1));
    EXPECT_NE(copy.conversations, original.conversations);

    // Made its own, a record is changed where it is: every lookup finds the same one.
    Conversation* changed = copy.find("a");
    EXPECT_EQ(copy.find("a"), changed);
    EXPECT_EQ(&copy.conversations[0], changed);

    // Now the other side changes, by adding d and removing b. The copy must keep its three records
    // with b still at index 1, so growing and shrinking are as private as an edit.
    original.conversations.push_back(chat("d"));
    original.conversations.erase_if([](const Conversation& c) { return c.id == "b"; });
    EXPECT_EQ(copy.conversations.size(), 3u);
    EXPECT_EQ(copy.conversations[1].id, "b");

    // The same values compare equal though nothing is shared.
    Conversations rebuilt;
    // Going through a plain vector rebuilds the list from values, which makes it certain that the
    // two lists are not the same one.
    rebuilt.conversations = copy.conversations.to_vector();
    EXPECT_FALSE(rebuilt.conversations.same_list(copy.conversations));
    EXPECT_EQ(rebuilt.conversations, copy.conversations);
}

// A record handed out as shared stays as it was when the list changes it later.
TEST(ConversationRecordList, ASharedRecordIsNotChangedByTheListThatHandedItOut) {
    Conversations list = tabs({"a"}, "a");
    // The handle refers to the same record as the list does. The later find() therefore has to
    // give the list a record of its own before read_seq is set, or the holder would see 9 instead
    // of 0.
    const auto held = list.conversations.shared(0);
    list.find("a")->read_seq = 9;
    EXPECT_EQ(held->read_seq, 0u);
    EXPECT_EQ(list.find("a")->read_seq, 9u);
}

}  // namespace
