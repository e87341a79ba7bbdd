// The menu bar as data: the shortcut table's rows, the menu id to binding rules, the window ids,
// the workspace labels and the building of one normal item.
#include "menu/layout.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {
namespace layout_test {

using menu::BindingKind;
using menu::KeyBinding;

// Returns an optional so that a row can sit beside std::nullopt in the same table and be compared
// directly with what a lookup returns.
std::optional<KeyBinding> accel(std::string_view text) { return KeyBinding{BindingKind::accelerator, text}; }
std::optional<KeyBinding> label(std::string_view text) { return KeyBinding{BindingKind::label, text}; }

// "name#1" ... "name#8".
std::vector<std::string> numbered(const std::string& name) {
    std::vector<std::string> out;
    for (int n = 1; n <= 8; ++n) out.push_back(name + "#" + std::to_string(n));
    return out;
}

// Vectors are compared element by element, so a moved row fails just as a missing or an extra one
// does. Adding a shortcut means placing it here at the same position.
TEST(MenuShortcutTable, HoldsFiftySixActionsInTheirFixedOrder) {
    std::vector<std::string> expected = {"app.quit",      "app.settings",   "help.shortcuts", "quickActions.show",
                                         "composer.focus", "composer.send", "turn.stop",      "modal.close",
                                         "sidebar.closeLevel", "tab.new"};
    for (const std::string& a : numbered("tab.show")) expected.push_back(a);
    for (const char* a : {"tab.last", "tab.next", "tab.previous", "tab.close", "session.new"}) expected.push_back(a);
    for (const std::string& a : numbered("session.show")) expected.push_back(a);
    for (const char* a : {"session.last", "session.next", "session.previous", "session.pick", "workspace.new"})
        expected.push_back(a);
    for (const std::string& a : numbered("workspace.show")) expected.push_back(a);
    for (const char* a : {"workspace.last", "workspace.next", "workspace.previous", "workspace.close",
                          "workspace.open", "sidebar.toggle", "inspector.toggle", "zoom.in", "zoom.out",
                          "zoom.reset", "window.fullScreen", "transcript.scrollToBottom"})
        expected.push_back(a);
    // Checks the list written above before it is used: 10 single actions, 8 tabs, 5, 8 sessions,
    // 5, 8 workspaces and 12 more make 56. A slip in this test then shows up here and not as a
    // confusing mismatch with the table.
    ASSERT_EQ(expected.size(), 56u);

    std::vector<std::string> actual;
    // Builds strings from the row's action so that both sides have the same element type for the
    // comparison.
    for (const menu::ShortcutRow& row : menu::shortcut_table()) actual.emplace_back(row.action);
    EXPECT_EQ(actual, expected);
}

// A binding has a kind as well as a text. Both are compared, so turning a label such as the one
// for zoom.in into an accelerator would fail even with the same characters.
TEST(MenuShortcutTable, TheRowsTheMenuReadsCarryTheirBindings) {
    struct Row {
        std::string action;
        std::optional<KeyBinding> binding;
    };
    // The rows ending in std::nullopt mark the edges of the lookup: wrong case, an action the
    // table lacks, a number past the last workspace and an empty name.
    std::vector<Row> rows = {
        {"app.quit", accel("CmdOrCtrl+Q")},
        {"app.settings", accel("CmdOrCtrl+,")},
        {"help.shortcuts", label("⌘/")},
        {"tab.new", accel("CmdOrCtrl+T")},
        {"tab.next", accel("Control+Tab")},
        {"tab.previous", accel("Control+Shift+Tab")},
        {"tab.close", accel("CmdOrCtrl+W")},
        {"session.new", accel("CmdOrCtrl+N")},
        {"session.next", accel("CmdOrCtrl+Alt+ArrowDown")},
        {"session.previous", accel("CmdOrCtrl+Alt+ArrowUp")},
        {"workspace.new", accel("CmdOrCtrl+Shift+N")},
        {"workspace.close", accel("CmdOrCtrl+Shift+W")},
        {"workspace.open", accel("CmdOrCtrl+O")},
        {"sidebar.toggle", accel("CmdOrCtrl+B")},
        {"inspector.toggle", accel("CmdOrCtrl+E")},
        {"zoom.in", label("⌘+")},
        {"zoom.out", label("⌘-")},
        {"zoom.reset", label("⌘0")},
        // Exact, case-sensitive lookup: no row differs only in case, and unknown actions find none.
        {"App.Quit", std::nullopt},
        {"bug.report", std::nullopt},
        {"workspace.show#9", std::nullopt},
        {"", std::nullopt},
    };
    const char* digits[] = {"Alt+Shift+Digit1", "Alt+Shift+Digit2", "Alt+Shift+Digit3", "Alt+Shift+Digit4",
                            "Alt+Shift+Digit5", "Alt+Shift+Digit6", "Alt+Shift+Digit7", "Alt+Shift+Digit8"};
    // The array counts from 0 and the actions from 1, so "workspace.show#1" takes digits[0],
    // "Alt+Shift+Digit1", and "#8" takes digits[7].
    for (int n = 1; n <= 8; ++n) rows.push_back({"workspace.show#" + std::to_string(n), accel(digits[n - 1])});

    for (const Row& row : rows) {
        SCOPED_TRACE(row.action);
        EXPECT_EQ(menu::binding_of_action(row.action), row.binding);
    }
}

// Agrees with the eight workspace.show rows. If one changes, the other has to follow, or places
// and shortcuts no longer match up.
TEST(MenuShortcutTable, CountsEightPlaces) { EXPECT_EQ(menu::layout::places_count(), 8u); }

// The menu has its own ids, which lead to an action name and from there to a binding. For example
// "prev_tab" ends at the keys of "tab.previous", "Control+Shift+Tab".
TEST(MenuKeyOf, MapsMenuIdsToTheirBindings) {
    struct Case {
        std::string id;
        std::optional<KeyBinding> binding;
    };
    // The last two rows keep the two name spaces apart: "Quit" fails on case, and "tab.new" is an
    // action name, which is not accepted where a menu id is expected.
    const std::vector<Case> cases = {
        {"quit", accel("CmdOrCtrl+Q")},
        {"settings", accel("CmdOrCtrl+,")},
        {"keyboard_shortcuts", label("⌘/")},
        {"new_tab", accel("CmdOrCtrl+T")},
        {"next_tab", accel("Control+Tab")},
        {"prev_tab", accel("Control+Shift+Tab")},
        {"close_chat_tab", accel("CmdOrCtrl+W")},
        {"new_session", accel("CmdOrCtrl+N")},
        {"next_session", accel("CmdOrCtrl+Alt+ArrowDown")},
        {"prev_session", accel("CmdOrCtrl+Alt+ArrowUp")},
        {"new_workspace", accel("CmdOrCtrl+Shift+N")},
        {"close_workspace", accel("CmdOrCtrl+Shift+W")},
        {"open_folder", accel("CmdOrCtrl+O")},
        {"toggle_sidebar", accel("CmdOrCtrl+B")},
        {"toggle_viewer", accel("CmdOrCtrl+E")},
        {"zoom_in", label("⌘+")},
        {"zoom_out", label("⌘-")},
        {"zoom_reset", label("⌘0")},
        // An action the table lacks, and ids without an action.
        {"report_bug", std::nullopt},
        {"check_update", std::nullopt},
        {"whats_new", std::nullopt},
        {"show_logs", std::nullopt},
        {"developer_annotations", std::nullopt},
        {"Quit", std::nullopt},
        {"tab.new", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(menu::key_of(c.id), c.binding);
        // The free function and the one on Build must agree, since a difference would give an item
        // another key than the one looked up elsewhere.
        EXPECT_EQ(menu::Build::key_of(c.id), c.binding);
    }
    // Shows why this id had no binding above: it does map to an action, but the shortcut table has
    // no row for "bug.report". Adding such a row would give the item a key.
    EXPECT_EQ(menu::action_of("report_bug"), std::optional<std::string_view>("bug.report"));
}

TEST(MenuWindowIds, AreExactlyTheFifteenTheWebUiHandles) {
    // Anything in this list is handled by sending an event to a window, so an id added here also
    // needs a handler in the web UI.
    const std::vector<std::string> window_ids = {
        "new_tab",       "next_tab",       "prev_tab",       "report_bug",      "new_session",
        "open_folder",   "next_session",   "prev_session",   "new_workspace",   "toggle_viewer",
        "close_chat_tab", "next_workspace", "toggle_sidebar", "close_workspace", "keyboard_shortcuts",
    };
    for (const std::string& id : window_ids) EXPECT_TRUE(menu::runs_in_window(id)) << id;
    // Besides the ids handled natively, this tries near misses: a capital letter, a trailing
    // space, an empty id, and the "recent:" and "place:" ids of listed workspaces. The match must
    // be on the whole id, not on a part of it.
    for (const char* id : {"quit", "settings", "check_update", "zoom_in", "developer_annotations", "whats_new",
                           "show_logs", "New_tab", "new_tab ", "", "recent:/tmp", "place:/tmp"})
        EXPECT_FALSE(menu::runs_in_window(id)) << id;
}

// A single ampersand in a menu text marks the mnemonic letter and is not shown, so "R&D" would
// lose its character. Doubling is not aware of earlier doubling: "a&&b" becomes "a&&&&b", so a
// name must go through it just once.
TEST(MenuWorkspaceLabel, DoublesEveryAmpersand) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"R&D", "R&&D"}, {"&", "&&"}, {"a&&b", "a&&&&b"}, {"plain", "plain"}, {"", ""}, {"Fü & Bär", "Fü && Bär"}};
    for (const auto& [name, expected] : cases) EXPECT_EQ(menu::workspace_label(name), expected) << name;
}

// Which part of a binding ends up in the item depends on its kind and on the id. An accelerator
// goes into its own field, a label is added to the text after a TAB for the zoom ids, and a label
// on another id is dropped.
TEST(MenuBuildItem, FollowsTheZoomLabelAcceleratorAndPlainRules) {
    struct Case {
        std::string what, id, text;
        std::optional<KeyBinding> binding;
        // An empty want_accelerator means the item must carry no accelerator.
        std::string want_text, want_accelerator;
    };
    const std::vector<Case> cases = {
        {"zoom in shows its label after a TAB", "zoom_in", "Zoom In", label("⌘+"), "Zoom In\t⌘+", ""},
        {"zoom out", "zoom_out", "Zoom Out", label("⌘-"), "Zoom Out\t⌘-", ""},
        {"actual size", "zoom_reset", "Actual Size", label("⌘0"), "Actual Size\t⌘0", ""},
        {"a zoom id with an accelerator takes it", "zoom_in", "Zoom In", accel("CmdOrCtrl+Plus"), "Zoom In",
         "CmdOrCtrl+Plus"},
        {"another id's label is not shown", "keyboard_shortcuts", "Keyboard Shortcuts", label("⌘/"),
         "Keyboard Shortcuts", ""},
        {"an accelerator", "next_session", "Next Session", accel("CmdOrCtrl+Alt+ArrowDown"), "Next Session",
         "CmdOrCtrl+Alt+ArrowDown"},
        {"no binding", "whats_new", "What’s New…", std::nullopt, "What’s New…", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case, so the check for the refusal line at the end sees only what
        // this build logged.
        testing_support::LogCapture log;
        tolvane::Result<platform::MenuItem> item = menu::build_item(c.id, c.text, c.binding);
        ASSERT_TRUE(item) << item.error();
        EXPECT_EQ(item->id, c.id);
        EXPECT_EQ(item->text, c.want_text);
        EXPECT_EQ(item->accelerator, c.want_accelerator);
        EXPECT_TRUE(item->enabled);
        EXPECT_EQ(item->kind, platform::MenuItemKind::normal);
        // An item without a check mark has no value here, which is different from a check mark
        // that is off.
        EXPECT_FALSE(item->checked.has_value());
        EXPECT_FALSE(log.contains("cannot take the key"));
    }
}

// A bad key must not cost the user the menu entry: the build still succeeds, the item just has no
// accelerator, and the reason goes to the log.
TEST(MenuBuildItem, ARefusedAcceleratorCostsOnlyTheShortcut) {
    // Each text is wrong in another way: an odd key name, an odd modifier, no key after the plus,
    // and a repeated modifier.
    const std::vector<std::string> refused = {"CmdOrCtrl+Banana", "Hyper+Q", "CmdOrCtrl+", "Shift+Shift+A"};
    for (const std::string& accelerator : refused) {
        SCOPED_TRACE(accelerator);
        // Validated separately first. This proves the text really is refused, and its error is the
        // tail that the log line must end with.
        tolvane::Status valid = platform::validate_accelerator(accelerator);
        ASSERT_FALSE(valid);
        testing_support::LogCapture log;
        tolvane::Result<platform::MenuItem> item =
            menu::build_item("new_tab", "New Tab", KeyBinding{BindingKind::accelerator, accelerator});
        // The result has to hold an item here, in contrast to an error that would make the caller
        // give up on the menu.
        ASSERT_TRUE(item) << item.error();
        EXPECT_EQ(item->text, "New Tab");
        EXPECT_EQ(item->accelerator, "");
        // Needed because the level and target checks sit inside the match: with no matching line
        // they would not run, and the test would pass without having checked anything.
        bool logged = false;
        for (const testing_support::LogLine& line : log.lines())
            if (line.message == "menu: new_tab cannot take the key " + accelerator + ": " + valid.error()) {
                logged = true;
                EXPECT_EQ(line.level, logging::Level::error);
                EXPECT_EQ(line.target, "tolvane_desktop_lib::menu");
            }
        EXPECT_TRUE(logged);
    }
}

TEST(MenuBuild, AddItemRecordsTheIdAndAppendsWithItsBinding) {
    menu::Build build;
    platform::MenuItem submenu = platform::make_submenu("File");
    ASSERT_TRUE(build.add_item(submenu, "close_chat_tab", "Close Tab"));
    ASSERT_TRUE(build.add_item(submenu, "report_bug", "Report a Bug…"));
    // Uses an id a second time on purpose, to separate what is appended from what is recorded.
    ASSERT_TRUE(build.add_item(submenu, "close_chat_tab", "Close Tab Again"));
    ASSERT_EQ(submenu.children.size(), 3u);
    EXPECT_EQ(submenu.children[0].accelerator, "CmdOrCtrl+W");
    // Empty because "bug.report" has no row in the shortcut table. The item is appended all the
    // same.
    EXPECT_EQ(submenu.children[1].accelerator, "");
    EXPECT_EQ(submenu.children[2].text, "Close Tab Again");
    // Three items were appended but two distinct ids were used, so the record of ids holds 2 while
    // the submenu holds 3.
    EXPECT_EQ(build.items.size(), 2u);
    EXPECT_TRUE(build.items.contains("close_chat_tab"));
    EXPECT_TRUE(build.items.contains("report_bug"));
}

}  // namespace layout_test
}  // namespace
