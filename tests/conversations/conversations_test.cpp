// Conversation records: binding a harness session, finding a chat in a window or its sessions,
// and the interim generated title (the conversation only; no session is renamed).
#include <gtest/gtest.h>

#include "lib/conversation.h"
#include "lib/window_state.h"
#include "session_names/session_names.h"

namespace {

tolvane::Conversation chat(const std::string& id, const std::string& title = "New chat") {
    tolvane::Conversation c;
    c.id = id;
    c.title = title;
    return c;
}

tolvane::WindowState window() {
    tolvane::WindowState w;
    w.conversations.conversations = {chat("a")};
    w.conversations.open = {"a"};
    tolvane::Session s;
    s.id = "s1";
    s.conversations.conversations = {chat("b"), chat("a", "shadowed")};
    s.conversations.open = {"b"};
    w.sessions.push_back(s);
    return w;
}

TEST(Conversations, BindingTheSameSessionAgainChangesNothing) {
    auto c = chat("a");
    EXPECT_TRUE(c.bind_session("claude", "s-1"));
    EXPECT_FALSE(c.bind_session("claude", "s-1"));
    EXPECT_TRUE(c.bind_session("claude", "s-2"));
    EXPECT_TRUE(c.bind_session("codex", "s-1"));
    EXPECT_EQ(c.provider_sessions, (std::map<std::string, std::string>{{"claude", "s-2"}, {"codex", "s-1"}}));
}

TEST(Conversations, AWindowFindsItsOwnChatsBeforeItsSessions) {
    auto w = window();
    ASSERT_TRUE(w.conversation_mut("a"));
    EXPECT_EQ(w.conversation_mut("a")->title, "New chat");
    ASSERT_TRUE(w.conversation_mut("b"));
    EXPECT_EQ(w.conversation_mut("missing"), nullptr);
    EXPECT_EQ(w.open_conversation_ids(), (std::set<std::string>{"a", "b"}));
}

TEST(SessionNames, AGeneratedTitleSparesEmptyTitlesAndUserNames) {
    struct Case {
        std::string id;
        std::string title;
        bool user_renamed;
        bool took;
        std::string after;
    };
    for (const Case& c : std::vector<Case>{{"a", "Fix the build", false, true, "Fix the build"},
                                           {"b", "Session chat", false, true, "Session chat"},
                                           {"a", "", false, false, "New chat"},
                                           {"a", "Fix the build", true, false, "New chat"},
                                           {"missing", "Anything", false, false, ""}}) {
        auto w = window();
        if (auto* found = w.conversation_mut(c.id)) found->user_renamed = c.user_renamed;
        auto outcome = session_names::apply_generated_title(w, c.id, c.title);
        EXPECT_EQ(outcome.took, c.took) << c.id << " " << c.title;
        EXPECT_FALSE(outcome.renamed_session);
        if (auto* found = w.conversation_mut(c.id)) {
            EXPECT_EQ(found->title, c.after);
        }
        EXPECT_EQ(w.sessions[0].id, "s1");
    }
}

}  // namespace
