// The window record's lookups: the active context, the default conversation and the working folder.
#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/window_state.h"

namespace {

using tolvane::Conversation;
using tolvane::Session;
using tolvane::WindowState;

// Fills just the two fields these lookups depend on; the others keep their defaults.
Session session(const std::string& id, const std::string& worktree) {
    Session s;
    s.id = id;
    s.worktree_path = worktree;
    return s;
}

// Four labels cover the four outcomes: an active session's worktree, the folder when the active id
// names no session, a record with neither, and a label without a record.
TEST(WindowStateTest, WorkingDirFollowsTheActiveSessionElseTheFolder) {
    tolvane::WindowMap windows;
    windows.with([](auto& map) {
        map["a"].working_folder = "/w";
        map["a"].sessions = {session("s1", "/data/session-1"), session("s2", "/data/session-2")};
        map["a"].active_session_id = "s2";
        map["stale"].working_folder = "/w";
        map["stale"].active_session_id = "gone";
        // Indexing the map is enough to create the record, so "bare" is a known window with
        // nothing set, unlike "nobody".
        map["bare"];
    });
    const struct {
        const char* label;
        const char* want;
    } cases[] = {
        {"a", "/data/session-2"},
        {"stale", "/w"},
        {"bare", "No working directory set"},
        {"nobody", "Window state not found"},
    };
    for (const auto& c : cases) {
        auto dir = tolvane::window_working_dir(windows, c.label);
        // A failure's text is compared in the same column as a path, so one table serves both
        // results.
        EXPECT_EQ(dir ? dir->string() : dir.error(), c.want) << c.label;
    }
}

TEST(WindowStateTest, DefaultConversationGoesToTheActiveContextOnlyWhenItHasNoRecord) {
    WindowState window;
    window.sessions = {session("s1", "/x")};
    window.active_session_id = "s1";
    window.ensure_default_conversation();
    // The checks below index element 0, so the test has to stop here if nothing was added.
    ASSERT_EQ(window.sessions[0].conversations.conversations.size(), 1u);
    EXPECT_TRUE(window.conversations.conversations.empty());
    const auto& added = window.sessions[0].conversations;
    EXPECT_EQ(added.conversations[0].title, "New chat");
    EXPECT_EQ(added.open, std::vector<std::string>{added.conversations[0].id});
    EXPECT_EQ(added.active_id, added.conversations[0].id);

    // A closed record still counts: nothing is added.
    window.sessions[0].conversations.open.clear();
    window.sessions[0].conversations.active_id.reset();
    window.ensure_default_conversation();
    EXPECT_EQ(window.sessions[0].conversations.conversations.size(), 1u);

    // An active id that names no session means the window's own conversations.
    window.active_session_id = "gone";
    window.ensure_default_conversation();
    EXPECT_EQ(window.conversations.conversations.size(), 1u);
}

TEST(WindowStateTest, ConversationLookupSearchesTheWindowBeforeEachSessionInOrder) {
    WindowState window;
    Conversation own = Conversation::create();
    // The copy keeps the id of `own`; the title set next is what tells which of the two records a
    // lookup found.
    Conversation twin = own;
    twin.title = "in a session";
    window.conversations.add(own);
    Session s = session("s1", "/x");
    s.conversations.add(twin);
    Conversation only = Conversation::create();
    Session t = session("s2", "/y");
    t.conversations.add(only);
    // The sessions are copied into the window here, so later changes to `s` or `t` would not reach
    // it.
    window.sessions = {s, t};
    EXPECT_EQ(window.conversation_mut(own.id)->title, "New chat");
    // Comparing addresses shows that the lookup returns the stored conversation itself, so a
    // change made through the pointer lands in the window.
    EXPECT_EQ(window.conversation_mut(only.id), &window.sessions[1].conversations.conversations[0]);
    EXPECT_EQ(window.conversation_mut("none"), nullptr);
}

TEST(WindowStateTest, GenerationsAreHandedOutInOrder) {
    // The first value depends on which tests ran earlier in this process, so just the step of one
    // is checked.
    const auto first = tolvane::next_window_generation();
    EXPECT_EQ(tolvane::next_window_generation(), first + 1);
}

namespace window_state_test {

// In a process of its own (the test binary started again for this one test), so no earlier
// window took a generation first.
TEST(WindowStateDeathTest, TheFirstWindowOfARunGetsGenerationOne) {
    // The style is a process-wide flag; it is put back at the end so later death tests keep the
    // style they had.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both calls run in the child and their results travel back as its exit code. They are
    // separate statements because their order matters: the first must give 1 and the second 2.
    EXPECT_EXIT(
        {
            const bool first_is_one = tolvane::next_window_generation() == 1;
            const bool then_two = tolvane::next_window_generation() == 2;
            std::exit(first_is_one && then_two ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace window_state_test

}  // namespace
