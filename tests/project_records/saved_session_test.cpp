// The saved form of a session: made from a live session, written with its conversation lists
// merged into its own object, and read back strictly from text as a workspace record holds it.
#include "project_records/saved_session.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json/json.h"

namespace {
namespace saved_session_test {

using Ordered = nlohmann::ordered_json;

// The id and title are set after `create()`, so tests can expect literal ids such as `c1` in the
// saved text.
tolvane::Conversation chat(const std::string& id) {
    tolvane::Conversation conversation = tolvane::Conversation::create();
    conversation.id = id;
    conversation.title = "Chat " + id;
    return conversation;
}

// Reads the session the way a record's reader meets it: from text, with the repeated keys.
tolvane::Result<project_records::PersistedSession> read(const std::string& text) {
    auto parsed = json::parse_ordered_reporting(text);
    // A parse failure is turned into the same kind of text error that the session reader returns,
    // so a caller comparing `error()` sees either one through a single path.
    if (!parsed) return tolvane::fail(parsed.error().text());
    return project_records::persisted_session_from_json(parsed->value, parsed->repeated, "");
}

// The conversation lists are not nested under a key of their own: `ids`, `open` and `active_id`
// sit between `worktree_path` and `fork_point`. Conversations appear by id only, so the titles
// given by `chat` are absent from the expected text.
TEST(SavedSession, ALiveSessionIsSavedWithItsSevenValuesInTheirOrder) {
    tolvane::Session live;
    live.id = "session-1";
    live.name = "Refactor";
    live.branch = "session/refactor-a1b2c3";
    live.worktree_path = "/data/workspaces/6cc129dd/sessions/session-1";
    live.conversations.add(chat("c1"));
    live.conversations.add(chat("c2"));
    // Set after both `add` calls, so the expected `open` and `active_id` do not depend on what
    // adding a conversation does to them. Opening only `c2` also keeps `open` distinct from `ids`,
    // which lists both.
    live.conversations.open = {"c2"};
    live.conversations.active_id = "c2";
    live.fork_point = "0123456789abcdef0123456789abcdef01234567";
    live.baseline_pending = true;

    const auto saved = project_records::PersistedSession::of(live);
    EXPECT_EQ(project_records::persisted_session_json(saved).dump(),
              R"({"id":"session-1","name":"Refactor","branch":"session/refactor-a1b2c3",)"
              R"("worktree_path":"/data/workspaces/6cc129dd/sessions/session-1","ids":["c1","c2"],"open":["c2"],)"
              R"("active_id":"c2","fork_point":"0123456789abcdef0123456789abcdef01234567","baseline_pending":true})");

    // A session with no conversations, fork point or pending baseline shows which keys are
    // optional. `ids` and `baseline_pending` disappear, while `open` stays as an empty array and
    // `active_id` and `fork_point` stay as null.
    tolvane::Session bare;
    bare.id = "session-2";
    bare.name = "n";
    bare.branch = "b";
    bare.worktree_path = "/wt";
    EXPECT_EQ(project_records::persisted_session_json(project_records::PersistedSession::of(bare)).dump(),
              R"({"id":"session-2","name":"n","branch":"b","worktree_path":"/wt","open":[],"active_id":null,)"
              R"("fork_point":null})");
}

TEST(SavedSession, ReadingTakesItsKeysAndHandsTheRestToItsLists) {
    auto saved = read(R"({"active_tab_id":"t","tabs":[{"id":"t"}],"baseline_pending":false,"fork_point":null,
        "worktree_path":"/wt","zzz":[1],"branch":"b","name":"n","open":["c"],"ids":["c","d"],"id":"s","active_id":"c"})");
    // The keys come in a scrambled order with an unknown `zzz` among them, and neither stops the
    // read.
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->id, "s");
    EXPECT_EQ(saved->name, "n");
    EXPECT_EQ(saved->branch, "b");
    EXPECT_EQ(saved->worktree_path, "/wt");
    EXPECT_FALSE(saved->fork_point);
    EXPECT_FALSE(saved->baseline_pending);
    // The list keys are split on reading: `ids` and the tabs belong to `lists` itself, while
    // `open` and `active_id` go one level deeper, into `lists.conversations`.
    EXPECT_EQ(saved->lists.ids, (std::vector<std::string>{"c", "d"}));
    EXPECT_EQ(saved->lists.conversations.open, std::vector<std::string>{"c"});
    EXPECT_EQ(saved->lists.conversations.active_id, "c");
    ASSERT_EQ(saved->lists.tabs.size(), 1u);
    EXPECT_EQ(saved->lists.active_tab_id, "t");
    // Writing the session again normalises it: the keys return to their fixed order, `zzz` is
    // dropped, and the explicit `baseline_pending` of false is left out. The tab keys are kept,
    // placed after `active_id` and before `fork_point`.
    EXPECT_EQ(project_records::persisted_session_json(*saved).dump(),
              R"({"id":"s","name":"n","branch":"b","worktree_path":"/wt","ids":["c","d"],"open":["c"],)"
              R"("active_id":"c","tabs":[{"id":"t"}],"active_tab_id":"t","fork_point":null})");
}

// Unlike a folder, a session has no array form. Missing keys are reported in the order id, name,
// branch, worktree_path, wherever the others stand in the text. `fork_point` may be null but not a
// number, whereas `baseline_pending` may be left out but not null. In the row with `Name` and
// `Worktree_path`, both count as unknown keys, so only the absent `worktree_path` is reported.
TEST(SavedSession, ReadingRefusesWhatASessionCannotBe) {
    const struct {
        const char* name;
        std::string text;
        std::string error;
    } cases[] = {
        {"an array", R"(["s","n","b","/wt"])", "invalid type: sequence, expected struct PersistedSession"},
        {"text", R"("s")", "invalid type: string \"s\", expected struct PersistedSession"},
        {"nothing", "{}", "missing field `id`"},
        {"no name and no branch", R"({"worktree_path":"/wt","id":"s"})", "missing field `name`"},
        {"no branch", R"({"id":"s","name":"n","worktree_path":"/wt"})", "missing field `branch`"},
        {"no worktree", R"({"id":"s","name":"n","branch":"b"})", "missing field `worktree_path`"},
        {"an id given twice", R"({"id":"s","id":"t","name":"n","branch":"b","worktree_path":"/wt"})",
         "duplicate field `id`"},
        {"a list key given twice", R"({"id":"s","name":"n","branch":"b","worktree_path":"/wt","ids":[],"ids":[]})",
         "duplicate field `ids`"},
        {"a fork point that is a number", R"({"id":"s","name":"n","branch":"b","worktree_path":"/wt","fork_point":1})",
         "invalid type: integer `1`, expected a string"},
        {"a pending baseline of null",
         R"({"id":"s","name":"n","branch":"b","worktree_path":"/wt","baseline_pending":null})",
         "invalid type: null, expected a boolean"},
        {"a pending baseline that is text",
         R"({"id":"s","name":"n","branch":"b","worktree_path":"/wt","baseline_pending":"yes"})",
         "invalid type: string \"yes\", expected a boolean"},
        {"a name of null", R"({"id":"s","name":null,"branch":"b","worktree_path":"/wt"})",
         "invalid type: null, expected a string"},
        {"a key named in another case", R"({"id":"s","Name":"n","name":"n","branch":"b","Worktree_path":"/wt"})",
         "missing field `worktree_path`"},
        {"open of the wrong type", R"({"id":"s","name":"n","branch":"b","worktree_path":"/wt","open":"c"})",
         "invalid type: string \"c\", expected a sequence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto saved = read(c.text);
        // Stops here if a row was accepted, because the next line asks for an error that would not
        // exist.
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), c.error);
    }
}

TEST(SavedSession, AKeyGivenTwiceFailsOnlyInTheObjectThatClaimsIt) {
    // The same key repeated in a nested provider map, or outside the session, does not count.
    const std::string text =
        R"({"outer":{"id":1,"id":2},"session":{"id":"s","name":"n","branch":"b","worktree_path":"/wt",)"
        R"("conversations":[{"id":"c","title":"t","provider_sessions":{"claude":"a","claude":"b"}}]}})";
    auto parsed = json::parse_ordered_reporting(text);
    ASSERT_TRUE(parsed);
    // `repeated` covers the whole document, so the reader needs the pointer of the value it is
    // given to tell its own repeated keys from others. `/session` must match the place
    // `parsed->value["session"]` was taken from; here it keeps the doubled `id` under `outer` from
    // counting.
    auto saved = project_records::persisted_session_from_json(parsed->value["session"], parsed->repeated, "/session");
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_EQ(saved->lists.conversations.conversations.size(), 1u);
    // In a provider map the later entry wins: `a` is replaced by `b`.
    EXPECT_EQ(saved->lists.conversations.conversations[0].provider_sessions.at("claude"), "b");

    // The same text with the session's own id repeated fails, at the session's pointer.
    auto twice = json::parse_ordered_reporting(R"({"session":{"id":"s","id":"s","name":"n","branch":"b","worktree_path":"/w"}})");
    ASSERT_TRUE(twice);
    // Same pointer as before, but now the doubled `id` lies directly in the object it names, so
    // the read is refused.
    auto refused = project_records::persisted_session_from_json(twice->value["session"], twice->repeated, "/session");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "duplicate field `id`");
    // A conversation record's title repeated inside the session's inline list fails too.
    auto nested = json::parse_ordered_reporting(
        R"({"id":"s","name":"n","branch":"b","worktree_path":"/w","conversations":[{"id":"c","title":"a","title":"b"}]})");
    ASSERT_TRUE(nested);
    auto deep = project_records::persisted_session_from_json(nested->value, nested->repeated, "");
    ASSERT_FALSE(deep);
    // The claim reaches into nested records: `title` is a field of the conversation, so its
    // repetition fails the whole session, while a repeated key of the provider map one level
    // further down does not.
    EXPECT_EQ(deep.error(), "duplicate field `title`");
}

}  // namespace saved_session_test
}  // namespace
