// The item-state commands on the installed menu bar: toggle texts from the focused window only,
// enabled states from any window, window ids accepted without an item, and the quoted id of the
// refusal.
#include "menu/item_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "lib/managed.h"
#include "menu/menu.h"
#include "platform/menu.h"
#include "platform/windows.h"
#include "support/command_call.h"
#include "support/loop_thread.h"
#include "support/temp_home.h"

namespace {
namespace item_state_test {

using testing_support::LoopThread;

// Runs against the installed menu bar with two live windows. Changes go in through the command
// dispatcher, or straight through menu:: where the sender must be a window other than "main". They
// are read back from the platform's menu, so a test sees what was applied as well as what was
// answered.
class MenuItemState : public ::testing::Test {
protected:
    // A fresh menu for each test keeps changed texts and enabled states from leaking into the next
    // one. A failed install is fatal here, so the test body does not run on a missing menu.
    void SetUp() override {
        menu::register_commands(commands);
        ASSERT_TRUE(menu::install({}, {}));
    }
    // The menu, its hook and the managed state are not owned by the fixture and would otherwise
    // outlast the test.
    void TearDown() override {
        platform::set_menu({});
        platform::set_menu_hook(nullptr);
        tolvane::managed::clear();
    }
    // Through the dispatcher, from window "main" (as the bridge would deliver it).
    testing_support::CommandAnswer call(const std::string& name, nlohmann::json args) {
        // Capturing by reference is fine because the answer is returned through the wait: the
        // lambda has finished before name and args go away. It also means effects made during the
        // call can be checked right after it.
        return loop.post_and_wait([&] { return testing_support::call_command(commands, name, std::move(args)); });
    }
    // Dereferences the lookup without a check, so the id must have an item in the installed menu.
    std::string text_of(const std::string& id) { return platform::menu_item(id)->text; }

    testing_support::TempHome home;
    // Declared before the loop, so it is destroyed after it: the lambdas posted to the loop refer
    // to this object.
    tolvane::Commands commands;
    // "main" is created first; "window-b" last, so it has the focus until a test moves it.
    LoopThread loop{{LoopThread::window_config("main"), LoopThread::window_config("window-b")}};
};

TEST_F(MenuItemState, TogglesFollowOnlyTheFocusedWindow) {
    // The calls come from "main", so without this the focus would still be on "window-b" and the
    // first answer would be false.
    ASSERT_TRUE(platform::focus("main"));

    testing_support::CommandAnswer answer = call("set_menu_item_on", {{"id", "toggle_sidebar"}, {"on", false}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, nlohmann::json(true));
    EXPECT_EQ(text_of("toggle_sidebar"), "Show Sidebar");

    // Goes off and then on, to show that the text follows the value given and does not simply
    // swap. The id says viewer while the visible text says Inspector.
    ASSERT_TRUE(call("set_menu_item_on", {{"id", "toggle_viewer"}, {"on", false}}).ok);
    EXPECT_EQ(text_of("toggle_viewer"), "Show Inspector");
    ASSERT_TRUE(call("set_menu_item_on", {{"id", "toggle_viewer"}, {"on", true}}).ok);
    EXPECT_EQ(text_of("toggle_viewer"), "Hide Inspector");

    // From a window in the background: false, nothing changes, even for an unknown id.
    for (const char* id : {"toggle_sidebar", "nope"}) {
        SCOPED_TRACE(id);
        // Called directly because the helper sends from "main". With "nope" this also fixes the
        // order of checks: focus is tested before the id, so an unknown id from the background
        // gives false and no refusal.
        tolvane::Result<bool> applied = menu::set_menu_item_on("window-b", id, true);
        // The first check is that the result is not an error, the second reads the bool inside it.
        // Testing the result alone would let a wrong true pass.
        ASSERT_TRUE(applied);
        EXPECT_FALSE(*applied);
    }
    // An applied true would have turned the text into "Hide Sidebar". The text set at the start of
    // the test is still there, so the background call had no effect.
    EXPECT_EQ(text_of("toggle_sidebar"), "Show Sidebar");
    // A window that is gone cannot answer the focus question: false.
    tolvane::Result<bool> gone = menu::set_menu_item_on("window-gone", "toggle_sidebar", true);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
}

TEST_F(MenuItemState, FromTheFocusedWindowWindowIdsAreAcceptedAndOtherIdsRefused) {
    ASSERT_TRUE(platform::focus("main"));
    // Remembered so that the check below holds whatever the item's text is: a window id that is no
    // toggle is accepted with true, but its text must stay as it was.
    const std::string new_tab_before = text_of("new_tab");
    testing_support::CommandAnswer window_id = call("set_menu_item_on", {{"id", "new_tab"}, {"on", false}});
    ASSERT_TRUE(window_id.ok);
    EXPECT_EQ(window_id.value, nlohmann::json(true));
    EXPECT_EQ(text_of("new_tab"), new_tab_before);
    EXPECT_EQ(call("set_menu_item_on", {{"id", "next_workspace"}, {"on", true}}).value, nlohmann::json(true));

    struct Case {
        std::string id, error;
    };
    // Having an item is not enough: "zoom_in" and "developer_annotations" are in the menu and are
    // still refused. The last row differs from a valid id only in its first letter, so matching is
    // case-sensitive.
    const std::vector<Case> refused = {
        {"nope", R"(no menu item with id "nope")"},
        {"zoom_in", R"(no menu item with id "zoom_in")"},
        {"developer_annotations", R"(no menu item with id "developer_annotations")"},
        {"Toggle_sidebar", R"(no menu item with id "Toggle_sidebar")"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.id);
        testing_support::CommandAnswer answer = call("set_menu_item_on", {{"id", c.id}, {"on", true}});
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, nlohmann::json(c.error));
    }
    EXPECT_EQ(text_of("zoom_in"), "Zoom In\t⌘+");
}

TEST_F(MenuItemState, EnabledStatesChangeNormalItemsFromAnyWindow) {
    // "main" is not focused: no focus check is made.
    testing_support::CommandAnswer answer = call("set_menu_item_enabled", {{"id", "quit"}, {"enabled", false}});
    ASSERT_TRUE(answer.ok) << answer.value;
    // Success is answered with null here, whereas set_menu_item_on answers with a bool.
    EXPECT_TRUE(answer.value.is_null());
    EXPECT_FALSE(platform::menu_item("quit")->enabled);
    ASSERT_TRUE(call("set_menu_item_enabled", {{"id", "toggle_sidebar"}, {"enabled", false}}).ok);
    EXPECT_FALSE(platform::menu_item("toggle_sidebar")->enabled);
    // Enabling again shows that the flag passed in is applied, and that a disabled item can still
    // be found by its id.
    ASSERT_TRUE(call("set_menu_item_enabled", {{"id", "quit"}, {"enabled", true}}).ok);
    EXPECT_TRUE(platform::menu_item("quit")->enabled);

    testing_support::CommandAnswer window_id = call("set_menu_item_enabled", {{"id", "next_workspace"}, {"enabled", false}});
    ASSERT_TRUE(window_id.ok);
    EXPECT_TRUE(window_id.value.is_null());

    // The first two ids exist in the menu but are not normal items, the third does not exist. The
    // three get the same refusal text, so a caller cannot tell the cases apart.
    for (const char* id : {"developer_annotations", "recent_empty", "nope"}) {
        SCOPED_TRACE(id);
        testing_support::CommandAnswer refused = call("set_menu_item_enabled", {{"id", id}, {"enabled", false}});
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.value, nlohmann::json(menu::no_item_text(id)));
    }
    // The refused call asked for false, so a true here shows that the refusal came without a
    // change.
    EXPECT_TRUE(platform::menu_item("developer_annotations")->enabled);
    EXPECT_TRUE(platform::menu_item("recent_empty").has_value());
    EXPECT_FALSE(platform::menu_item("recent_empty")->enabled);
}

TEST_F(MenuItemState, MissingOrWrongArgumentsAreRefusedBeforeAnythingChanges) {
    ASSERT_TRUE(platform::focus("main"));
    struct Case {
        std::string name;
        nlohmann::json args;
        // Compared as a prefix, because what follows the colon in the wrong-type rows is detail
        // this test does not fix.
        std::string error_start;
    };
    // Covers a missing key and a wrong type for both commands. The 0 shows that a number is not
    // converted to false, and the "no" that a string is not read as a bool.
    const std::vector<Case> cases = {
        {"set_menu_item_on", {{"id", "toggle_sidebar"}}, "command set_menu_item_on missing required key on"},
        {"set_menu_item_on", {{"id", "toggle_sidebar"}, {"on", "no"}},
         "invalid args `on` for command `set_menu_item_on`: "},
        {"set_menu_item_enabled", {{"id", "quit"}, {"enabled", 0}},
         "invalid args `enabled` for command `set_menu_item_enabled`: "},
        {"set_menu_item_enabled", {{"enabled", false}}, "command set_menu_item_enabled missing required key id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + c.args.dump());
        testing_support::CommandAnswer answer = call(c.name, c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_TRUE(answer.value.get<std::string>().starts_with(c.error_start)) << answer.value;
    }
    // This is the text an installed, untouched item carries. The row with "no" would have changed
    // it to "Show Sidebar" had the value been taken as false.
    EXPECT_EQ(text_of("toggle_sidebar"), "Hide Sidebar");
    EXPECT_TRUE(platform::menu_item("quit")->enabled);
}

// Needs no menu or windows, since the text is made from the id alone.
TEST(MenuNoItemText, QuotesTheIdWithEscapes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"nope", R"(no menu item with id "nope")"},
        {"", R"(no menu item with id "")"},
        {"say \"hi\"", R"(no menu item with id "say \"hi\"")"},
        {"back\\slash", R"(no menu item with id "back\\slash")"},
        {"line\nbreak\ttab\rret", R"(no menu item with id "line\nbreak\ttab\rret")"},
        {std::string("nul\0x", 5), R"(no menu item with id "nul\0x")"},
        {"bell\x07", R"(no menu item with id "bell\u{7}")"},
        {"del\x7f", R"(no menu item with id "del\u{7f}")"},
        {"Grüße ’", R"(no menu item with id "Grüße ’")"},
    };
    for (const auto& [id, text] : cases) EXPECT_EQ(menu::no_item_text(id), text);
}

}  // namespace item_state_test
}  // namespace
