// Default session names and the rule by which a generated title reaches a conversation and the
// session that holds it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/window_state.h"
#include "session_names/session_names.h"

namespace {

using session_names::apply_generated_title;

TEST(SessionNames, NumberedNamesSpellOneToNinetyNine) {
    // Words are used from 1 to 99; 0 and numbers from 100 up are written as digits. The largest
    // 64-bit value shows that the number is not narrowed on the way.
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {1, "Session one"},          {2, "Session two"},         {13, "Session thirteen"},
        {20, "Session twenty"},      {21, "Session twenty-one"}, {42, "Session forty-two"},
        {90, "Session ninety"},      {99, "Session ninety-nine"}, {100, "Session 100"},
        {0, "Session 0"},            {18446744073709551615ull, "Session 18446744073709551615"}};
    for (const auto& [n, name] : cases) EXPECT_EQ(session_names::numbered_name(n), name) << n;
    // The speller itself knows zero, so it is numbered_name that decides to write 0 as a digit.
    // The other values cover a word below twenty, a bare ten and a hyphenated pair.
    EXPECT_EQ(session_names::spell_below_hundred(0), "zero");
    EXPECT_EQ(session_names::spell_below_hundred(19), "nineteen");
    EXPECT_EQ(session_names::spell_below_hundred(70), "seventy");
    EXPECT_EQ(session_names::spell_below_hundred(88), "eighty-eight");
}

TEST(SessionNames, DefaultNamesAreTheOnesTheAppMakesUp) {
    // The accepted set is wider than what numbered_name produces: "Session 12" counts although 12
    // would be spelled "twelve". White space around the name is ignored, but inner spacing, letter
    // case, the hyphen and leading zeros must be exact, so "Session 012" and "Session twenty one"
    // are taken as names somebody chose.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Untitled", true},
        {"  Session three \t", true},
        {"\xC2\xA0Session three\xE3\x80\x80", true},  // no-break space and ideographic space
        {"Session 12", true},
        {"Session 7", true},
        {"Session 100", true},
        {"Session seventy-seven", true},
        {"Session one", true},
        {"Session ninety-nine", true},
        {"Session 012", false},
        {"Session 0", false},
        {"Session", false},
        {"Session ", false},
        {"Session one two", false},
        {"Session Three", false},
        {"Session zero", false},
        {"Session twenty one", false},
        {"Session  one", false},
        {"session one", false},
        {"Session -1", false},
        {"Session 1a", false},
        {"New chat", false},
        {"Untitled 2", false},
        {"", false},
        {"Fix the build", false},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(session_names::is_default_name(name), expected) << name;
}

// The defaults describe an untitled chat that accepts a generated title. Setting user_renamed
// makes the chat keep its own title.
tolvane::Conversation chat(const std::string& id, const std::string& title = "New chat", bool user_renamed = false) {
    tolvane::Conversation c;
    c.id = id;
    c.title = title;
    c.user_renamed = user_renamed;
    return c;
}

// The chats are added in the order given, so the position of a chat in a table row is its position
// in the session.
tolvane::Session session_with(const std::string& id, const std::string& name,
                              std::vector<tolvane::Conversation> chats) {
    tolvane::Session s;
    s.id = id;
    s.name = name;
    for (auto& c : chats) s.conversations.add(std::move(c));
    return s;
}

// The title is always sent to id "t", so the first chat of each row must carry that id.
struct TitleCase {
    std::string why;
    std::string session_name;
    std::vector<tolvane::Conversation> chats;  // the first gets the title
    std::string title;
    bool took;
    std::string chat_after;
    std::string session_after;  // renamed when it differs from session_name
};

TEST(GeneratedTitles, ASessionWithAMadeUpNameTakesItsOnlyTitledChatsTitle) {
    // The session takes the title its chat has after the call, not the one passed in: with "Other"
    // refused by a chat named "Mine", the session "Untitled" still becomes "Mine". Chats called
    // "New chat" or "Session five" count as untitled and do not stand in the way, whereas "Their
    // own" does. A made-up title such as "Session five" reaches the chat but not the session.
    const std::vector<TitleCase> cases = {
        {"only chat", "Session two", {chat("t")}, "Fix the tests", true, "Fix the tests", "Fix the tests"},
        {"numbered digits", "Session 12", {chat("t")}, "Fix the tests", true, "Fix the tests", "Fix the tests"},
        {"user renamed: not applied", "Named by me", {chat("t", "Mine", true)}, "Fix", false, "Mine", "Named by me"},
        {"other chat titled", "Session two", {chat("t"), chat("o", "Their own")}, "Fix", true, "Fix", "Session two"},
        {"other chats untitled", "Session two", {chat("t"), chat("o"), chat("p", "Session five")}, "Fix", true, "Fix",
         "Fix"},
        {"session named by user", "My work", {chat("t")}, "Fix", true, "Fix", "My work"},
        {"title is New chat", "Session two", {chat("t", "Old")}, "New chat", true, "New chat", "Session two"},
        {"title is a made-up name", "Session two", {chat("t")}, "Session five", true, "Session five", "Session two"},
        {"empty title, user-named chat", "Session two", {chat("t", "Mine", true)}, "", false, "Mine", "Mine"},
        {"empty title, untitled chat", "Session two", {chat("t")}, "", false, "New chat", "Session two"},
        {"user-named chat, new title refused", "Untitled", {chat("t", "Mine", true)}, "Other", false, "Mine", "Mine"},
    };
    for (const auto& c : cases) {
        tolvane::WindowState w;
        // The window's own chat and session s0 are bystanders. Both come before s1 and s0 has a
        // made-up name too, so a rename that picked the wrong session would show in the last
        // check.
        w.conversations.add(chat("home"));
        w.sessions.push_back(session_with("s0", "Session one", {chat("first")}));
        w.sessions.push_back(session_with("s1", c.session_name, c.chats));
        auto outcome = apply_generated_title(w, "t", c.title);
        // took speaks of the chat alone. It can be false while the session is renamed, as in the
        // two rows that end with a session called "Mine".
        EXPECT_EQ(outcome.took, c.took) << c.why;
        EXPECT_EQ(w.conversation("t")->title, c.chat_after) << c.why;
        EXPECT_EQ(w.sessions[1].name, c.session_after) << c.why;
        // A rename must be reported exactly when the name changed, so a caller neither misses one
        // nor announces one that did not happen.
        if (c.session_after != c.session_name) {
            ASSERT_TRUE(outcome.renamed_session) << c.why;
            EXPECT_EQ(outcome.renamed_session->first, "s1");
            EXPECT_EQ(outcome.renamed_session->second, c.session_after);
        } else {
            EXPECT_FALSE(outcome.renamed_session) << c.why;
        }
        EXPECT_EQ(w.sessions[0].name, "Session one") << c.why;
    }
}

TEST(GeneratedTitles, TheWindowsOwnChatNeverRenamesASession) {
    tolvane::WindowState w;
    w.conversations.add(chat("t"));
    // A session holding a record with the same id comes after the window's own list.
    w.sessions.push_back(session_with("s1", "Session one", {chat("t")}));
    // The window's own record is found first and takes the title. Session s1 would have qualified
    // for a rename, with its made-up name and single chat, but it is left alone because the search
    // ended before reaching it.
    auto outcome = apply_generated_title(w, "t", "Fix the tests");
    EXPECT_TRUE(outcome.took);
    EXPECT_FALSE(outcome.renamed_session);
    // The two lists are read separately because both hold the id "t", and a lookup through the
    // window would show just one of the records.
    EXPECT_EQ(w.conversations.find("t")->title, "Fix the tests");
    EXPECT_EQ(w.sessions[0].name, "Session one");
    EXPECT_EQ(w.sessions[0].conversations.find("t")->title, "New chat");
}

TEST(GeneratedTitles, AnUnknownConversationChangesNothing) {
    tolvane::WindowState w;
    w.sessions.push_back(session_with("s1", "Session one", {chat("a")}));
    // An id that is in no list yields no title taken and no session to rename, rather than an
    // error.
    auto outcome = apply_generated_title(w, "missing", "Fix");
    EXPECT_FALSE(outcome.took);
    EXPECT_FALSE(outcome.renamed_session);
    EXPECT_EQ(w.sessions[0].name, "Session one");
}

}  // namespace
