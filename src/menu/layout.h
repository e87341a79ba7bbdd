// The menu bar as data: the seven menus in bar order, every item with its id, text, kind and key
// binding; the shortcut table the bindings come from (src/shortcuts, named here); the rules that turn a menu id into a native
// accelerator or a shortcut shown in the text; the construction of one normal item; and the
// records that keep the live items for later changes.
//
// Thread-safety: the layout, the shortcut table, `key_of`, `workspace_label`, `runs_in_window` and
// `places_count` are pure and may be called from any thread. `build_item` and `Build::add_item`
// only build model items (no menu is touched). `MenuItems` is registered once by the installation
// and never changed afterwards, so any thread may read it.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ground/result.h"
#include "platform/menu.h"
#include "shortcuts/shortcuts.h"

namespace menu {

// The shortcut table is a component of its own (the workspace list counts its places by it); the
// menu names its records and lookups as its own.
using shortcuts::BindingKind;
using shortcuts::binding_of_action;
using shortcuts::KeyBinding;
using shortcuts::shortcut_table;
using shortcuts::ShortcutRow;

// The action of a menu id (exact comparison), or none for an id without one.
std::optional<std::string_view> action_of(std::string_view id);

// The key binding of a menu id: its action looked up in the shortcut table; none when the id has
// no action or the table no row for it.
std::optional<KeyBinding> key_of(std::string_view id);

// The label of a listed workspace: the name with every "&" written "&&" (a single "&" marks a
// mnemonic in menu texts).
std::string workspace_label(std::string_view name);

// True for exactly the fifteen ids whose action a window's web UI performs (the menu sends it
// "menu-<id>"): new_tab, next_tab, prev_tab, report_bug, new_session, open_folder, next_session,
// prev_session, new_workspace, toggle_viewer, close_chat_tab, next_workspace, toggle_sidebar,
// close_workspace, keyboard_shortcuts.
bool runs_in_window(std::string_view id);

// One normal item, enabled:
// - `zoom_in`, `zoom_out`, `zoom_reset` with a label binding: the text, a TAB and the label, and
//   no accelerator (the zoom keys are the web UI's);
// - an accelerator binding: the item with that accelerator; when the menu layer refuses it, the
//   error line "menu: <id> cannot take the key <accelerator>: <error>" is logged and the item is
//   built without one;
// - otherwise (another label, or none): id and text only.
// Fails with the menu layer's error when even the item without accelerator cannot be built.
tolvane::Result<platform::MenuItem> build_item(const std::string& id, const std::string& text,
                                               const std::optional<KeyBinding>& binding);

// The two texts of a toggle item: shown while its thing is on ("Hide Sidebar"), and while it is
// off ("Show Sidebar").
struct ToggleTexts {
    std::string on_text;
    std::string off_text;
    bool operator==(const ToggleTexts&) const = default;
};

// A live item of the installed bar: the menu model reaches it by its id.
using ItemHandle = std::string;

// The live items of the installed bar, registered once as managed state by the installation.
struct MenuItems {
    std::map<std::string, ItemHandle> items;   // every Item and Toggle, by menu id
    std::map<std::string, ItemHandle> checks;  // every Check, by menu id
    std::map<std::string, ToggleTexts> toggles;
};

// The context of one installation: the items map being filled.
struct Build {
    std::map<std::string, ItemHandle> items;

    static std::optional<KeyBinding> key_of(std::string_view id) { return menu::key_of(id); }

    // Builds the item with the id's binding (`build_item`), records it under its id (a later item
    // with the same id replaces the entry) and appends it to `submenu`'s children.
    tolvane::Status add_item(platform::MenuItem& submenu, const std::string& id, const std::string& text);
};

namespace layout {

struct Item {
    std::string id;
    std::string text;
};
struct Check {
    std::string id;
    std::string text;
};
struct Toggle {
    std::string id;
    std::string on_text;
    std::string off_text;
};
struct Separator {};
struct About {};
struct Standard {
    platform::StandardKind kind;
};
struct OpenRecent {
    std::string text;
};
// Creates nothing: where the listed workspaces of the menu begin.
struct Places {};

using ItemSpec = std::variant<Item, Check, Toggle, Separator, About, Standard, OpenRecent, Places>;

struct MenuSpec {
    std::string title;
    std::vector<ItemSpec> items;
    platform::MenuRole role = platform::MenuRole::plain;
};

// The seven menus in bar order: "Tolvane Desktop", "File", "Edit", "View", "Go", "Window", "Help".
std::vector<MenuSpec> layout();

// How many workspaces the Go menu lists: `shortcuts::workspace_shortcut_count` (8).
std::size_t places_count();

}  // namespace layout

}  // namespace menu
