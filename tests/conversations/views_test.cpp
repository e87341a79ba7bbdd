// The UI's views of conversations and sessions: which harness session a view carries, what the
// session view holds, and the compact JSON form (what is written as null, what is left out).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "conversations/conversation_view.h"
#include "json/json.h"

namespace {

using tolvane::Conversation;
using tolvane::ConversationInit;
using tolvane::SessionInfo;

// Fills only the fields the view tests look at and leaves the rest at their defaults. The title
// follows from the id, so "a" gets "T a". `provider` and `sessions` come by value, so moving them
// out leaves the caller's table row intact.
Conversation chat(const std::string& id, std::optional<std::string> provider,
                  std::map<std::string, std::string> sessions = {}) {
    Conversation c;
    c.id = id;
    c.title = "T " + id;
    c.setup.provider = std::move(provider);
    c.provider_sessions = std::move(sessions);
    return c;
}

TEST(ConversationView, CarriesOnlyTheSessionOfTheSetupsProvider) {
    struct Case {
        std::optional<std::string> provider;
        std::map<std::string, std::string> sessions;
        std::optional<std::string> session_id;
    };
    // Row one has a setup that names openai while only claude has a session: the view must carry
    // none rather than another provider's. With no provider set, the claude session is expected,
    // and with no sessions at all, none.
    for (const auto& c : std::vector<Case>{{"openai", {{"claude", "c-1"}}, std::nullopt},
                                           {std::nullopt, {{"claude", "c-1"}}, "c-1"},
                                           {"claude", {{"claude", "c-1"}, {"openai", "o-1"}}, "c-1"},
                                           {"openai", {{"claude", "c-1"}, {"openai", "o-1"}}, "o-1"},
                                           {std::nullopt, {}, std::nullopt}}) {
        // The rows share this one assertion, so the provider is printed to tell them apart, "-"
        // standing for none.
        EXPECT_EQ(ConversationInit::from(chat("a", c.provider, c.sessions)).session_id, c.session_id)
            << c.provider.value_or("-");
    }
}

TEST(ConversationView, WritesEveryKeyButAnAbsentLastTurn) {
    auto c = Conversation::create();
    auto view = ConversationInit::from(c);
    // `create()` chooses the id, so it is spliced in from `c`. Comparing whole text also pins the
    // key order, which a comparison of parsed values could miss.
    EXPECT_EQ(json::compact(tolvane::to_json(view)),
              R"({"id":")" + c.id + R"(","title":"New chat","user_renamed":false,"setup":{},"session_id":null,"read_seq":0})");

    c.setup.model = "m";
    c.read_seq = 4;
    view = ConversationInit::from(c);
    // `from` is given only the conversation, so the last turn is set on the view by hand.
    view.last_turn = conversations::LastTurn{7, conversations::TurnOutcome::question};
    EXPECT_EQ(json::compact(tolvane::to_json(view)),
              R"({"id":")" + c.id +
                  R"(","title":"New chat","user_renamed":false,"setup":{"model":"m"},"session_id":null,"read_seq":4,)"
                  R"("last_turn":{"seq":7,"outcome":"question"}})");
    const std::vector<std::pair<conversations::TurnOutcome, std::string>> outcomes = {
        {conversations::TurnOutcome::settled, "settled"},
        {conversations::TurnOutcome::failed, "failed"},
        {conversations::TurnOutcome::permission, "permission"},
        {conversations::TurnOutcome::question, "question"},
        {conversations::TurnOutcome::plan, "plan"}};
    for (const auto& [outcome, text] : outcomes) {
        EXPECT_EQ(conversations::to_json(conversations::LastTurn{1, outcome})["outcome"], text);
    }
}

// The open list decides both membership and order: from {"c", "x", "a"}, "x" matches no
// conversation and is dropped, and "b" is not open, which leaves "c" then "a".
TEST(SessionView, HoldsTheOpenTabsInTabOrderAndTheActiveIdAsItStands) {
    tolvane::Session s;
    s.id = "session-1";
    s.name = "One";
    s.worktree_path = "/w/sessions/session-1";
    s.conversations.conversations = {chat("a", std::nullopt), chat("b", std::nullopt), chat("c", std::nullopt)};
    s.conversations.open = {"c", "x", "a"};
    s.conversations.active_id = "b";  // a closed conversation
    const auto view = SessionInfo::from(s);
    // An ASSERT, because the indexing below would run past the end of a shorter list.
    ASSERT_EQ(view.conversations.size(), 2u);
    EXPECT_EQ(view.conversations[0].id, "c");
    EXPECT_EQ(view.conversations[1].id, "a");
    // The active id is kept even though no conversation in the view has it, so a reader of the
    // view can't assume a match.
    EXPECT_EQ(view.active_conversation_id, "b");
    const auto out = tolvane::to_json(view);
    EXPECT_EQ(out["worktree_path"], "/w/sessions/session-1");
    EXPECT_EQ(out["conversations"].size(), 2u);

    // With nothing set, the keys still appear: an empty list as [], an absent active id as null.
    tolvane::Session empty;
    empty.id = "session-2";
    EXPECT_EQ(json::compact(tolvane::to_json(SessionInfo::from(empty))),
              R"({"id":"session-2","name":"","worktree_path":"","conversations":[],"active_conversation_id":null})");
}

}  // namespace
