// The menu model: lookup, changes, and activation.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/menu.h"
#include "platform_fixture.h"
#include "support/loop_thread.h"

namespace {

using platform::MenuItem;
using testing_support::LoopThread;

// Fills the fields directly instead of using the platform's builders, so whatever is not set here,
// the kind included, keeps MenuItem's default.
MenuItem item(std::string id, std::string text, std::vector<MenuItem> children = {}) {
    MenuItem m;
    m.id = std::move(id);
    m.text = std::move(text);
    m.children = std::move(children);
    return m;
}

// File > (New, Recent > (Open again)), a separator, and a top-level item that repeats an id.
std::vector<MenuItem> sample_menu() {
    auto word_wrap = item("word_wrap", "Word Wrap");
    // Gives the item a mark, so that it has a check state to change.
    word_wrap.checked = false;
    return {
        item("", "File", {item("new", "New"), item("", "Recent", {item("reopen", "Open Again")})}),
        item("", ""),
        item("", "View", {word_wrap}),
        item("reopen", "Reopen (later duplicate)"),
    };
}

class MenuTest : public testing_support::PlatformTest {};

TEST_F(MenuTest, ItemsAreFoundDepthFirstAndChangedInPlace) {
    platform::set_menu(sample_menu());
    EXPECT_EQ(platform::menu().size(), 4u);

    auto reopen = platform::menu_item("reopen");
    ASSERT_TRUE(reopen);
    EXPECT_EQ(reopen->text, "Open Again");  // the nested one comes first depth first
    EXPECT_FALSE(platform::menu_item(""));  // separators and plain submenus have no id
    EXPECT_FALSE(platform::menu_item("ghost"));

    ASSERT_TRUE(platform::set_menu_item_enabled("new", false));
    ASSERT_TRUE(platform::set_menu_item_checked("word_wrap", true));
    ASSERT_TRUE(platform::set_menu_item_text("reopen", "Reopen Closed"));
    EXPECT_FALSE(platform::menu_item("new")->enabled);
    EXPECT_EQ(platform::menu_item("word_wrap")->checked, std::optional<bool>(true));
    // Read after the changes, so it shows that they reached the stored menu. Only the first match
    // was renamed: the later item with the id reopen keeps its text.
    auto menu = platform::menu();
    EXPECT_EQ(menu[0].children[1].children[0].text, "Reopen Closed");
    EXPECT_EQ(menu[3].text, "Reopen (later duplicate)");

    std::vector<std::pair<tolvane::Status, std::string>> unknown;
    unknown.emplace_back(platform::set_menu_item_enabled("ghost", true), "no menu item ghost");
    unknown.emplace_back(platform::set_menu_item_checked("ghost", true), "no menu item ghost");
    unknown.emplace_back(platform::set_menu_item_text("ghost", "x"), "no menu item ghost");
    // File, the separator and View all have an empty id, but an empty id must match none of them.
    // The message then ends in a space, with nothing after it.
    unknown.emplace_back(platform::set_menu_item_text("", "x"), "no menu item ");
    for (auto& [status, expected] : unknown) {
        ASSERT_FALSE(status) << expected;
        EXPECT_EQ(status.error(), expected);
    }
}

// A promise can be set only once, so this hook suits a single run. Had a refused activation
// reached it, the window and id compared at the end would be the wrong ones.
TEST_F(MenuTest, ActivationRunsTheHookOnTheMainThreadForEnabledItemsOnly) {
    std::promise<std::pair<std::string, std::string>> clicked;
    std::promise<std::thread::id> on;
    platform::set_menu_hook([&](const std::string& window, const std::string& id) {
        // Set before clicked, so that once clicked is ready the thread id is there too and the
        // last get() does not block.
        on.set_value(std::this_thread::get_id());
        clicked.set_value({window, id});
    });
    platform::set_menu(sample_menu());
    ASSERT_TRUE(platform::set_menu_item_enabled("new", false));
    LoopThread loop;

    // The refusal comes back from the call itself, and a disabled item gets another message than
    // an unknown one.
    auto disabled = platform::activate_menu_item("main", "new");
    ASSERT_FALSE(disabled);
    EXPECT_EQ(disabled.error(), "menu item new is disabled");
    auto unknown = platform::activate_menu_item("main", "ghost");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "no menu item ghost");

    ASSERT_TRUE(platform::activate_menu_item("main", "word_wrap"));
    auto got = clicked.get_future();
    // The wait is bounded so that a hook that does not run fails the test instead of hanging it.
    ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(got.get(), (std::pair<std::string, std::string>{"main", "word_wrap"}));
    EXPECT_EQ(on.get_future().get(), loop.main_thread_id());
}

}  // namespace
