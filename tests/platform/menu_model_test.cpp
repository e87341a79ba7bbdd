// The menu model's kinds, roles, submenu handles, accelerator grammar, check flips and the
// standard items that act on the focused window.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/menu.h"
#include "platform/windows.h"
#include "platform_fixture.h"
#include "support/loop_thread.h"

namespace {
namespace menu_model_test {

using platform::MenuItem;
using platform::MenuItemKind;
using platform::MenuRole;
using platform::StandardKind;
using testing_support::LoopThread;

// The gtest ASSERT macros need a function that returns void, so a refusal is thrown here instead,
// carrying make_item's own message. A bad accelerator in a sample then fails the test where the
// item is built, not later at some lookup.
MenuItem must_item(std::string id, std::string text, std::string accelerator = {}) {
    auto made = platform::make_item(std::move(id), std::move(text), std::move(accelerator));
    if (!made) throw std::runtime_error(made.error());
    return *made;
}

// App (About, Quit), Go (Next, a separator, a place), View (a check, Full Screen), Window (Minimize).
std::vector<MenuItem> sample_bar() {
    // The tests below reach these menus by position as well as by id: Go is index 1, View is 2,
    // and 5 is the first index past the end. Moving or adding a menu or item here means changing
    // those indexes and the expected counts too. Window and Help carry the roles that the lookup
    // test asks for.
    return {
        platform::make_submenu("App", {platform::make_about_item("About Tolvane Desktop", "/icons/a.png"),
                                       must_item("quit", "Quit", "CmdOrCtrl+Q")}),
        platform::make_submenu("Go", {must_item("next", "Next", "CmdOrCtrl+Alt+ArrowDown"), platform::make_separator(),
                                      must_item("place:/a", "A")}),
        platform::make_submenu("View", {platform::make_check_item("annotations", "Show Annotations"),
                                        platform::make_standard_item(StandardKind::full_screen)}),
        platform::make_submenu("Window", {platform::make_standard_item(StandardKind::minimize)}, MenuRole::windows),
        platform::make_submenu("Help", {must_item("help_item", "Help")}, MenuRole::help),
    };
}

class MenuModel : public testing_support::PlatformTest {};

// Each row goes through both validate_accelerator and make_item, which must agree: both accept it,
// or both refuse it with the same message. The empty string is the one row where they differ.
TEST_F(MenuModel, AcceleratorsFollowTheGrammarAndAnythingElseIsRefused) {
    struct Row {
        const char* accelerator;
        const char* refusal;  // nullptr: accepted
    };
    // Parts before the last must be modifiers, so "CmdOrCtrl+Tab+Q" is refused for Tab although
    // "Control+Tab" passes. Case matters, and Ctrl and Control count as the same modifier, with
    // the second spelling quoted in the refusal. "CmdOrCtrl++" leaves empty parts when split at
    // the plus signs, hence the key name Plus. The function key rows sit on both sides of the
    // range: F1 and F24 pass, F0 and F25 do not.
    const Row rows[] = {
        {"CmdOrCtrl+Q", nullptr},
        {"CmdOrCtrl+,", nullptr},
        {"Control+Tab", nullptr},
        {"Control+Shift+Tab", nullptr},
        {"CmdOrCtrl+Alt+ArrowDown", nullptr},
        {"Alt+Shift+Digit8", nullptr},
        {"CmdOrCtrl+Shift+N", nullptr},
        {"Shift+F24", nullptr},
        {"F1", nullptr},
        {"Cmd+Option+PageDown", nullptr},
        {"Ctrl+Super+Escape", nullptr},
        {"CommandOrControl+Plus", nullptr},
        {"Alt+Space", nullptr},
        {"Hyper+Q", "unknown modifier \"Hyper\""},
        {"CmdOrCtrl+Tab+Q", "unknown modifier \"Tab\""},
        {"Shift+Shift+A", "modifier \"Shift\" given twice"},
        {"Ctrl+Control+A", "modifier \"Control\" given twice"},
        {"CmdOrCtrl+", "an empty part (write the + key as \"Plus\")"},
        {"CmdOrCtrl++", "an empty part (write the + key as \"Plus\")"},
        {"CmdOrCtrl+Shift", "no key after the modifiers"},
        {"CmdOrCtrl+F25", "unknown key \"F25\""},
        {"CmdOrCtrl+F0", "unknown key \"F0\""},
        {"CmdOrCtrl+Digit10", "unknown key \"Digit10\""},
        {"CmdOrCtrl+QQ", "unknown key \"QQ\""},
        {"CmdOrCtrl+arrowdown", "unknown key \"arrowdown\""},
        {"cmdorctrl+Q", "unknown modifier \"cmdorctrl\""},
        {"CmdOrCtrl+\xc3\xa9", "unknown key \"\xc3\xa9\""},
        {"", "it is empty"},
    };
    for (const Row& row : rows) {
        auto checked = platform::validate_accelerator(row.accelerator);
        auto made = platform::make_item("id", "Text", row.accelerator);
        if (!row.refusal) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // read for an accepted row.
            EXPECT_TRUE(checked) << row.accelerator << ": " << checked.error();
            ASSERT_TRUE(made) << row.accelerator;
            EXPECT_EQ(made->accelerator, row.accelerator);
            continue;
        }
        // For "CmdOrCtrl+F25" this gives: invalid accelerator "CmdOrCtrl+F25": unknown key "F25".
        const std::string expected = "invalid accelerator \"" + std::string(row.accelerator) + "\": " + row.refusal;
        ASSERT_FALSE(checked) << row.accelerator;
        EXPECT_EQ(checked.error(), expected);
        if (*row.accelerator == '\0') continue;  // an empty accelerator means none when building
        ASSERT_FALSE(made) << row.accelerator;
        EXPECT_EQ(made.error(), expected);
    }
    auto without = platform::make_item("id", "Text");
    ASSERT_TRUE(without);
    EXPECT_EQ(without->accelerator, "");
}

TEST_F(MenuModel, BuildersGiveEachItemItsKindAndRolesAreFound) {
    platform::set_menu(sample_bar());
    // bar is a local copy, so the references taken from it below stay valid when set_menu replaces
    // the menu later in this test.
    auto bar = platform::menu();
    ASSERT_EQ(bar.size(), 5u);
    const MenuItem& about = bar[0].children[0];
    EXPECT_EQ(about.kind, MenuItemKind::standard);
    EXPECT_EQ(about.standard, StandardKind::about);
    EXPECT_EQ(about.text, "About Tolvane Desktop");
    EXPECT_EQ(about.icon_path, "/icons/a.png");
    EXPECT_EQ(bar[1].children[1].kind, MenuItemKind::separator);
    const MenuItem& check = bar[2].children[0];
    EXPECT_EQ(check.kind, MenuItemKind::check);
    // A check item starts at false, not nullopt; nullopt is what an item without a mark holds, as
    // quit shows in the check item test.
    EXPECT_EQ(check.checked, std::optional<bool>(false));
    const MenuItem& full_screen = bar[2].children[1];
    EXPECT_EQ(full_screen.kind, MenuItemKind::standard);
    EXPECT_EQ(full_screen.id, "");
    EXPECT_EQ(platform::standard_kind_name(*full_screen.standard), "full_screen");
    for (const MenuItem& menu : bar) EXPECT_EQ(menu.kind, MenuItemKind::submenu) << menu.text;

    auto windows = platform::submenu_with_role(MenuRole::windows);
    auto help = platform::submenu_with_role(MenuRole::help);
    ASSERT_TRUE(windows && help);
    EXPECT_EQ(windows->item_at(0)->standard, StandardKind::minimize);
    EXPECT_EQ(help->item_at(0)->id, "help_item");
    // No submenu of this bar has a role, so the lookup must come back empty and not find the
    // Window menu of the bar just replaced.
    platform::set_menu({platform::make_submenu("Only", {})});
    EXPECT_FALSE(platform::submenu_with_role(MenuRole::windows));

    // Every standard kind has a name that leads back to it.
    for (StandardKind kind : {StandardKind::services, StandardKind::hide, StandardKind::hide_others,
                              StandardKind::show_all, StandardKind::undo, StandardKind::redo, StandardKind::cut,
                              StandardKind::copy, StandardKind::paste, StandardKind::select_all,
                              StandardKind::full_screen, StandardKind::minimize, StandardKind::maximize,
                              StandardKind::bring_all_to_front, StandardKind::about}) {
        EXPECT_EQ(platform::standard_kind_from_name(platform::standard_kind_name(kind)), kind);
        // The validator refuses an empty string, so a standard item that has no accelerator passes
        // through the second condition.
        EXPECT_TRUE(platform::validate_accelerator(platform::make_standard_item(kind).accelerator) ||
                    platform::make_standard_item(kind).accelerator.empty());
    }
    EXPECT_FALSE(platform::standard_kind_from_name("Minimize"));
}

TEST_F(MenuModel, ASubmenuHandleCountsRemovesFromAnIndexAndAppends) {
    platform::set_menu(sample_bar());
    auto go = platform::menu_bar_submenu(1);
    ASSERT_TRUE(go) << go.error();
    // count() can fail, and value_or(0) turns that into a mismatch here. In the loop below, the
    // same 0 ends the loop instead of letting it go on with a lost submenu.
    EXPECT_EQ(go->count().value_or(0), 3u);

    // Empty the menu from index 1 on, as a refill of listed places does, then append anew.
    while (go->count().value_or(0) > 1) ASSERT_TRUE(go->remove_at(1));
    // Only Next is left by now: later items move down after a removal, so taking index 1 twice
    // removed the separator and then the place, 3 items to 2 to 1.
    ASSERT_TRUE(go->append(platform::make_separator()));
    ASSERT_TRUE(go->append(must_item("place:/b", "B", "Alt+Shift+Digit1")));
    ASSERT_TRUE(go->append(platform::make_submenu("Nested", {must_item("deep", "Deep")})));

    auto bar = platform::menu();
    const auto& items = bar[1].children;
    // The one item kept plus the three appended.
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].id, "next");
    EXPECT_EQ(items[1].kind, MenuItemKind::separator);
    EXPECT_EQ(items[2].id, "place:/b");
    EXPECT_EQ(items[2].accelerator, "Alt+Shift+Digit1");
    EXPECT_FALSE(platform::menu_item("place:/a"));
    EXPECT_EQ(platform::menu_item("deep")->text, "Deep");

    // A handle to a submenu appended later works as well, and items appended are found by id.
    auto nested = go->submenu_at(3);
    ASSERT_TRUE(nested) << nested.error();
    ASSERT_TRUE(nested->append(must_item("deeper", "Deeper")));
    EXPECT_EQ(nested->count().value_or(0), 2u);
    ASSERT_TRUE(platform::set_menu_item_text("deeper", "Deepest"));
    // The menu is read afresh because bar was copied before this change. The path is Go at 1,
    // Nested at 3, and Deeper at 1, behind Deep.
    EXPECT_EQ(platform::menu()[1].children[3].children[1].text, "Deepest");

    // With 4 items the last index is 3, so 4 is the first one refused, and the message names both
    // the index and the count.
    auto past = go->remove_at(4);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(), "no item at index 4 of a submenu of 4 items");
    auto not_sub = go->submenu_at(0);
    ASSERT_FALSE(not_sub);
    EXPECT_EQ(not_sub.error(), "the item at index 0 is not a submenu");
    EXPECT_FALSE(platform::menu_bar_submenu(5));

    // A new bar leaves the old handles without a submenu.
    platform::set_menu(sample_bar());
    // The new bar has a Go menu at the same position, yet the old handle must not act on it: a
    // handle stands for the submenu it was taken from, not for an index. The three calls all run
    // while the list is built, before the first status is checked.
    for (auto status : {go->remove_at(0), go->append(platform::make_separator()), nested->remove_at(0)}) {
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), "the submenu is no longer in the menu");
    }
    ASSERT_FALSE(go->count());
}

TEST_F(MenuModel, APickedCheckItemHasFlippedWhenTheHookRuns) {
    std::vector<std::optional<bool>> seen;  // touched on the main thread only while the test waits
    platform::set_menu_hook([&](const std::string&, const std::string& id) {
        // The mark is read back through the model inside the hook, so what is recorded is the
        // state a listener would see at that moment.
        seen.push_back(platform::menu_item(id)->checked);
    });
    platform::set_menu(sample_bar());
    // Declared after seen, so it is destroyed first; the hook writes to seen by reference.
    LoopThread loop;

    // The hook is queued before the empty task, so it has run once that task has.
    ASSERT_TRUE(platform::activate_menu_item("main", "annotations"));
    loop.post_and_wait([] {});
    ASSERT_TRUE(platform::activate_menu_item("main", "annotations"));
    loop.post_and_wait([] {});
    // The mark starts at false, so the first pick shows true and the second false. A hook that ran
    // before the flip would record false, then true.
    EXPECT_EQ(seen, (std::vector<std::optional<bool>>{true, false}));

    // A normal item has no mark to flip; a disabled check item does not flip.
    ASSERT_TRUE(platform::activate_menu_item("main", "quit"));
    ASSERT_TRUE(platform::set_menu_item_enabled("annotations", false));
    EXPECT_FALSE(platform::activate_menu_item("main", "annotations"));
    loop.post_and_wait([] {});
    EXPECT_EQ(platform::menu_item("quit")->checked, std::nullopt);
    EXPECT_EQ(platform::menu_item("annotations")->checked, std::optional<bool>(false));
    // Two picks of the check item and one of quit; the refused pick of the disabled item added
    // nothing.
    EXPECT_EQ(seen.size(), 3u);
}

TEST_F(MenuModel, StandardMinimizeAndFullScreenActOnTheFocusedWindowOnly) {
    int hook_runs = 0;
    platform::set_menu_hook([&](const std::string&, const std::string&) { ++hook_runs; });
    platform::set_menu(sample_bar());
    auto back = LoopThread::window_config("back");
    // Leaves the focus to front, so the window named in a call and the focused window differ
    // below.
    back.focused = false;
    LoopThread loop({LoopThread::window_config("front"), back});
    loop.post_and_wait([] {});

    // The call names back, but front changes: for these items the focus decides, not the window
    // passed in. Picking the item again turns full screen off.
    ASSERT_TRUE(platform::activate_menu_item("back", "standard:full_screen"));
    EXPECT_TRUE(platform::window("front")->fullscreen);
    EXPECT_FALSE(platform::window("back")->fullscreen);
    ASSERT_TRUE(platform::activate_menu_item("back", "standard:full_screen"));
    EXPECT_FALSE(platform::window("front")->fullscreen);

    ASSERT_TRUE(platform::activate_menu_item("back", "standard:minimize"));
    EXPECT_TRUE(platform::window("front")->minimized);
    EXPECT_FALSE(platform::window("back")->minimized);

    // Nothing is focused now: Minimize and Full Screen change nothing.
    ASSERT_TRUE(platform::activate_menu_item("back", "standard:minimize"));
    ASSERT_TRUE(platform::activate_menu_item("back", "standard:full_screen"));
    EXPECT_FALSE(platform::window("back")->minimized);
    EXPECT_FALSE(platform::window("back")->fullscreen);

    // About is in the bar and does nothing here; Undo is not in this bar.
    ASSERT_TRUE(platform::activate_menu_item("front", "standard:about"));
    // Undo is a real standard kind and teleport is none, yet both get the same error, because the
    // item is looked up in the current bar.
    auto missing = platform::activate_menu_item("front", "standard:undo");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "no menu item standard:undo");
    auto unknown = platform::activate_menu_item("front", "standard:teleport");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "no menu item standard:teleport");
    // Runs what is already queued before the count is read; without it, 0 could merely mean that a
    // hook had not had its turn.
    loop.post_and_wait([] {});
    EXPECT_EQ(hook_runs, 0);  // standard items never reach the listener
}

}  // namespace menu_model_test
}  // namespace
