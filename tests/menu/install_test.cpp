// The menu bar's installation checked against the menu model's dump: the seven menus with every
// id, text, kind, shortcut and state; the About icon; the registered records; the zoom items'
// state from the stored zoom; Open Recent and the Go menu's places filled and refilled.
#include "menu/menu.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "lib/managed.h"
#include "menu/layout.h"
#include "menu/workspace_menus.h"
#include "platform/menu.h"
#include "preferences/preferences.h"
#include "support/command_call.h"
#include "support/log_capture.h"
#include "support/menu_bar_lines.h"
#include "support/temp_home.h"
#include "zoom/zoom.h"

namespace {
namespace install_test {

namespace fs = std::filesystem;
using workspace_list::RecentProject;

// A real 1x1 PNG image.
constexpr std::string_view PNG_BYTES{
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00"
    "\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0b\x49\x44\x41\x54\x78\x9c\x63\x60\x00\x02\x00\x00\x05\x00\x01\x7a\x5e"
    "\xab\x3f\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    68};

// One line per entry: kind (and standard kind), id, "text", [accelerator], states; a submenu's
// entries follow it, indented.
void render(const platform::MenuItem& item, const std::string& indent, std::vector<std::string>& out) {
    // The line is built left to right in a fixed order, so equal items give equal strings: a
    // disabled submenu with a role reads `submenu "X" role=... disabled`.
    std::string line = indent + std::string(platform::menu_item_kind_name(item.kind));
    if (item.standard) line += ":" + std::string(platform::standard_kind_name(*item.standard));
    // About is the one standard item whose id and text are printed, so a wrong title on it shows
    // up in a comparison; every other standard item is reduced to its kind.
    const bool platform_titled = item.kind == platform::MenuItemKind::standard &&
                                 item.standard != platform::StandardKind::about;
    if (item.kind != platform::MenuItemKind::separator && !platform_titled) {
        if (!item.id.empty()) line += " " + item.id;
        line += " \"" + item.text + "\"";
    }
    // A plain role prints nothing, which keeps an ordinary menu's line down to `submenu "Go"`.
    if (item.kind == platform::MenuItemKind::submenu && item.role != platform::MenuRole::plain)
        line += " role=" + std::string(platform::menu_role_name(item.role));
    // A standard item's title and shortcut are the platform's own.
    if (!item.accelerator.empty() && !platform_titled) line += " [" + item.accelerator + "]";
    if (!item.enabled) line += " disabled";
    // `checked` is optional: an item that can't be checked prints no state at all, which differs
    // from a check item that is off and prints " unchecked".
    if (item.checked) line += *item.checked ? " checked" : " unchecked";
    if (!item.icon_path.empty()) line += " icon=" + item.icon_path;
    // The parent goes out before its children, and each level adds two spaces. `dump_of` relies on
    // both to tell where a top-level menu starts and ends.
    out.push_back(line);
    for (const platform::MenuItem& child : item.children) render(child, indent + "  ", out);
}

// Reads the bar as it is at the call and returns plain strings, so a dump taken before a refill
// goes stale and has to be taken again.
std::vector<std::string> dump() {
    std::vector<std::string> out;
    for (const platform::MenuItem& menu : platform::menu()) render(menu, "", out);
    return out;
}

// The lines of one top-level menu, its own line first.
std::vector<std::string> dump_of(const std::string& title) {
    std::vector<std::string> all = dump();
    std::vector<std::string> out;
    bool in = false;
    for (const std::string& line : all) {
        // Only an unindented line can change `in`, so the children take over the answer of their
        // menu. The title line is matched whole or followed by a space, since a role or a state
        // may come after the closing quote; the quote in the pattern keeps "Go" from matching a
        // longer title that starts the same way.
        if (!line.starts_with(" ")) in = line == "submenu \"" + title + "\"" || line.starts_with("submenu \"" + title + "\" ");
        if (in) out.push_back(line);
    }
    return out;
}

using testing_support::expect_lines;

// Numbered from 1 to `count`, with a space in the name and a hyphen in the path: `projects(2,
// "place")` gives "place 1" at /work/place-1 and "place 2" at /work/place-2. A count of 0 gives an
// empty list.
std::vector<RecentProject> projects(int count, const std::string& prefix) {
    std::vector<RecentProject> out;
    for (int i = 1; i <= count; ++i)
        out.push_back({prefix + " " + std::to_string(i), "/work/" + prefix + "-" + std::to_string(i)});
    return out;
}

// Installs the real menus into the platform's bar, with a temporary directory standing in for the
// resources. The bar, the managed records, the account and the preferences outlive a single test,
// so they are reset around each one.
class MenuInstall : public ::testing::Test {
protected:
    void SetUp() override {
        accounts::set_current(std::nullopt);
        preferences::unload();
        // An output stream doesn't create directories, so without this `write_icon` would fail
        // silently and no icon file would exist.
        fs::create_directories(resources.path() / "icons");
    }
    void TearDown() override {
        tolvane::managed::clear();
        platform::set_menu({});
        platform::set_menu_hook(nullptr);
        accounts::set_current(std::nullopt);
        preferences::unload();
    }
    void write_icon(std::string_view bytes) {
        // The stream is a temporary that closes at the end of the statement, so the bytes are on
        // disk before a following `install` reads them. Binary mode keeps line-end bytes in the
        // image unchanged.
        std::ofstream(resources.path() / "icons" / "128x128@2x.png", std::ios::binary) << bytes;
    }
    tolvane::Status install(const std::vector<RecentProject>& recent = {},
                            const std::vector<RecentProject>& places = {}) {
        return menu::install(recent, places);
    }

    // Order matters here: `resource_env` reads `resources.path()` in its initializer, so
    // `resources` has to be declared before it. Destruction runs the other way round, the
    // environment override first.
    testing_support::TempHome home;
    testing_support::TempDir resources;
    testing_support::ScopedEnv resource_env{"TOLVANE_RESOURCE_DIR", resources.path().string()};
};

TEST_F(MenuInstall, BuildsTheSevenMenusWithEveryItem) {
    write_icon(PNG_BYTES);
    const std::string icon = (resources.path() / "icons" / "128x128@2x.png").string();
    ASSERT_TRUE(install());

    expect_lines(dump(), testing_support::expected_menu_bar(" icon=" + icon));

    // The Windows and Help menus are the bar's menus with those roles.
    ASSERT_TRUE(platform::submenu_with_role(platform::MenuRole::windows));
    ASSERT_TRUE(platform::submenu_with_role(platform::MenuRole::help));
    // Serials compare the identity of the menus, not their titles. Windows is the sixth and Help
    // the last of the seven, hence 5 and 6.
    EXPECT_EQ(platform::submenu_with_role(platform::MenuRole::windows)->serial(), platform::menu()[5].serial);
    EXPECT_EQ(platform::submenu_with_role(platform::MenuRole::help)->serial(), platform::menu()[6].serial);
}

TEST_F(MenuInstall, TheAboutItemHasNoIconWhenTheImageDoesNotLoad) {
    // `nullopt` means that no file is written at all. The cut-short case keeps the first 10 of the
    // image's 68 bytes, so it begins like a real image but can't be decoded.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"no image file", std::nullopt},
        {"not an image", std::string("just some text, not a picture")},
        {"cut short", std::string(PNG_BYTES.substr(0, 10))},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        // Takes away the file of the case before. On the first pass there is none, which
        // `fs::remove` reports by its return value and not as an error.
        fs::remove(resources.path() / "icons" / "128x128@2x.png");
        if (bytes) write_icon(*bytes);
        ASSERT_TRUE(install());
        EXPECT_EQ(dump()[1], "  standard:about \"About Tolvane Desktop\"");
        tolvane::managed::clear();
    }
}

TEST_F(MenuInstall, RegistersTheLiveItemRecords) {
    ASSERT_TRUE(install());

    const menu::MenuItems* items = tolvane::managed::try_get<menu::MenuItems>();
    ASSERT_NE(items, nullptr);
    std::vector<std::string> ids;
    for (const auto& [id, handle] : items->items) {
        ids.push_back(id);
        // Goes from the handle back to the item in the bar, so a record filed under the wrong id
        // is caught.
        EXPECT_EQ(platform::menu_item(handle)->id, id);
    }
    // The comparison includes order, so iterating the records must yield the ids alphabetically.
    // Entries for recent projects and places are not among them.
    EXPECT_EQ(ids, (std::vector<std::string>{"check_update", "close_chat_tab", "close_workspace",
                                             "keyboard_shortcuts", "new_session", "new_tab", "new_workspace",
                                             "next_session", "next_tab", "open_folder", "prev_session", "prev_tab",
                                             "quit", "report_bug", "settings", "show_logs", "toggle_sidebar",
                                             "toggle_viewer", "whats_new", "zoom_in", "zoom_out", "zoom_reset"}));
    ASSERT_EQ(items->checks.size(), 1u);
    EXPECT_TRUE(items->checks.contains("developer_annotations"));
    EXPECT_EQ(items->toggles, (std::map<std::string, menu::ToggleTexts>{
                                  {"toggle_sidebar", {"Hide Sidebar", "Show Sidebar"}},
                                  {"toggle_viewer", {"Hide Inspector", "Show Inspector"}}}));

    const zoom::ZoomMenu* zoom_menu = tolvane::managed::try_get<zoom::ZoomMenu>();
    ASSERT_NE(zoom_menu, nullptr);
    EXPECT_EQ(platform::menu_item(zoom_menu->zoom_in)->text, "Zoom In\t⌘+");
    EXPECT_EQ(platform::menu_item(zoom_menu->zoom_out)->text, "Zoom Out\t⌘-");

    const menu::WorkspaceMenus* menus = tolvane::managed::try_get<menu::WorkspaceMenus>();
    ASSERT_NE(menus, nullptr);
    // The Go menu has five fixed children: two tab items, a separator and two session items. Index
    // 5 is therefore the first position after them, where the separator and the places go.
    EXPECT_EQ(menus->places.insert_at, 5u);
    EXPECT_EQ(menus->places.submenu.serial(), platform::menu()[4].serial);
    EXPECT_EQ(menus->open_recent.serial(), platform::menu()[1].children[5].serial);
}

TEST_F(MenuInstall, FillsOpenRecentAndTheGoMenusPlaces) {
    std::vector<RecentProject> recent = projects(10, "recent");
    recent[3].name = "R&D";
    std::vector<RecentProject> places = projects(9, "place");
    places[1].name = "Q&A & more";
    ASSERT_TRUE(install(recent, places));

    std::vector<std::string> file = dump_of("File");
    ASSERT_EQ(file[6], "  submenu \"Open Recent\"");
    std::vector<std::string> open_recent(file.begin() + 7, file.begin() + 17);
    std::vector<std::string> expected_recent;
    for (int i = 1; i <= 10; ++i)
        expected_recent.push_back("    normal recent:/work/recent-" + std::to_string(i) + " \"" +
                                  (i == 4 ? std::string("R&&D") : "recent " + std::to_string(i)) + "\"");
    EXPECT_EQ(open_recent, expected_recent);
    // The next child of File follows at once, which shows that there is no eleventh entry.
    EXPECT_EQ(file[17], "  separator");

    std::vector<std::string> expected_go = {
        "submenu \"Go\"",
        "  normal next_tab \"Show Next Tab\" [Control+Tab]",
        "  normal prev_tab \"Show Previous Tab\" [Control+Shift+Tab]",
        "  separator",
        "  normal next_session \"Next Session\" [CmdOrCtrl+Alt+ArrowDown]",
        "  normal prev_session \"Previous Session\" [CmdOrCtrl+Alt+ArrowUp]",
        "  separator",
    };
    // All nine places are shown, but only the first eight carry a Digit shortcut; the ninth line
    // ends after its text.
    for (int i = 1; i <= 9; ++i) {
        const std::string name = i == 2 ? "Q&&A && more" : "place " + std::to_string(i);
        const std::string key = i <= 8 ? " [Alt+Shift+Digit" + std::to_string(i) + "]" : "";
        expected_go.push_back("  normal place:/work/place-" + std::to_string(i) + " \"" + name + "\"" + key);
    }
    expect_lines(dump_of("Go"), expected_go);
}

TEST_F(MenuInstall, RefillingReplacesOpenRecentAndThePlacesAndAnEmptyListLeavesNoSeparator) {
    ASSERT_TRUE(install(projects(3, "recent"), projects(4, "place")));
    const menu::WorkspaceMenus& menus = tolvane::managed::get<menu::WorkspaceMenus>();

    ASSERT_TRUE(menus.populate(projects(1, "again"), projects(2, "other")));
    std::vector<std::string> file = dump_of("File");
    EXPECT_EQ(file[7], "    normal recent:/work/again-1 \"again 1\"");
    EXPECT_EQ(file[8], "  separator");
    std::vector<std::string> go = dump_of("Go");
    // Nine lines: the title, the five fixed items, one separator and the two new places. Leftovers
    // of the first four places or a second separator would raise the count.
    ASSERT_EQ(go.size(), 9u);
    EXPECT_EQ(go[6], "  separator");
    EXPECT_EQ(go[7], "  normal place:/work/other-1 \"other 1\" [Alt+Shift+Digit1]");
    EXPECT_EQ(go[8], "  normal place:/work/other-2 \"other 2\" [Alt+Shift+Digit2]");

    ASSERT_TRUE(menus.populate({}, {}));
    file = dump_of("File");
    EXPECT_EQ(file[7], "    normal recent_empty \"No Recent Workspaces\" disabled");
    EXPECT_EQ(file[8], "  separator");
    go = dump_of("Go");
    // Title and five fixed items only: the separator before the places goes away together with
    // them.
    ASSERT_EQ(go.size(), 6u);
    EXPECT_EQ(go.back(), "  normal prev_session \"Previous Session\" [CmdOrCtrl+Alt+ArrowUp]");

    // The places alone, as the workspace list refills them.
    ASSERT_TRUE(menus.places.populate(projects(1, "solo")));
    go = dump_of("Go");
    ASSERT_EQ(go.size(), 8u);
    EXPECT_EQ(go[7], "  normal place:/work/solo-1 \"solo 1\" [Alt+Shift+Digit1]");
}

TEST_F(MenuInstall, FillingAMenuThatIsNoLongerInTheBarFailsWithTheMenuLayersError) {
    ASSERT_TRUE(install(projects(2, "recent"), projects(2, "place")));
    // A copy of the record, so the test holds its own handles while the bar they point into is
    // emptied.
    const menu::WorkspaceMenus menus = tolvane::managed::get<menu::WorkspaceMenus>();
    platform::set_menu({});
    tolvane::Status filled = menus.populate(projects(1, "again"), {});
    ASSERT_FALSE(filled);
    EXPECT_EQ(filled.error(), "the submenu is no longer in the menu");
    tolvane::Status placed = menus.places.populate(projects(1, "again"));
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error(), "the submenu is no longer in the menu");
}

TEST_F(MenuInstall, TheZoomItemsFollowTheStoredZoom) {
    struct Case {
        double stored;
        bool zoom_in, zoom_out;
    };
    // The limits themselves count as reached: 2.0 turns zooming in off while 1.99 does not, and
    // 0.5 turns zooming out off. Stored values beyond them, 5.0 and 0.25, behave like the nearer
    // limit.
    const std::vector<Case> cases = {
        {1.0, true, true}, {2.0, false, true}, {5.0, false, true}, {0.5, true, false}, {0.25, true, false},
        {1.99, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        ASSERT_TRUE(accounts::set_current(std::string("u1")));
        // Drops what the previous case loaded before the new value is stored. The zoom has to be
        // stored ahead of `install`, as the items' states are read right after it.
        preferences::unload();
        ASSERT_TRUE(preferences::update(json::Value{{"app", {{"zoom", c.stored}}}}));
        ASSERT_TRUE(install());
        EXPECT_EQ(platform::menu_item("zoom_in")->enabled, c.zoom_in);
        EXPECT_EQ(platform::menu_item("zoom_out")->enabled, c.zoom_out);
        EXPECT_TRUE(platform::menu_item("zoom_reset")->enabled);
        tolvane::managed::clear();
    }
}

}  // namespace install_test
}  // namespace
