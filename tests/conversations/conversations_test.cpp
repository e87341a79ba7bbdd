// Finding a chat in a window or its sessions.
#include <gtest/gtest.h>

#include "lib/conversation.h"
#include "lib/window_state.h"

namespace {

namespace conversations_test {

tolvane::Conversation chat(const std::string& id, const std::string& title = "New chat") {
    tolvane::Conversation c;
    c.id = id;
    c.title = title;
    return c;
}

// The id "a" exists twice, in the window as "New chat" and in session s1 as "shadowed", so the
// title of a found record tells which list it came from.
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

TEST(Conversations, AWindowFindsItsOwnChatsBeforeItsSessions) {
    auto w = window();
    ASSERT_TRUE(w.conversation_mut("a"));
    EXPECT_EQ(w.conversation_mut("a")->title, "New chat");
    ASSERT_TRUE(w.conversation_mut("b"));
    EXPECT_EQ(w.conversation_mut("missing"), nullptr);
    // "a" comes from the window's open list and "b" from the session's; the session's second "a"
    // is in no open list.
    EXPECT_EQ(w.open_conversation_ids(), (std::set<std::string>{"a", "b"}));
}

}  // namespace conversations_test

}  // namespace
