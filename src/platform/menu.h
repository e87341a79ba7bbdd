// The menu model: one application-wide bar of submenus holding items with ids, texts,
// accelerators, states and kinds, kept headless. Activating an item (a native host's click, or a
// bridge client) runs the menu hook on the main thread; a check item flips first, as a native
// menu flips it before its listener hears of the click. Standard items act natively and never
// reach the hook: Minimize and Full Screen change the focused window's record, the others do
// nothing here (a window host draws the bar and acts on them itself: platform/host.h).
//
// Accelerators follow one grammar: modifiers joined by "+" and followed by one key. Modifiers:
// "CmdOrCtrl" (also spelt "CommandOrControl", "Cmd", "Command", "Ctrl", "Control", "Super"),
// "Alt" (also "Option"), "Shift", each at most once. Keys: one printable ASCII character other
// than "+" and space, "Tab", "Space", "Enter", "Escape", "Backspace", "Delete", "ArrowUp",
// "ArrowDown", "ArrowLeft", "ArrowRight", "Digit0" ... "Digit9", "F1" ... "F24", "Home", "End",
// "PageUp", "PageDown", "Plus", "Minus". Anything else is refused.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"

namespace platform {

enum class MenuItemKind { normal, check, separator, submenu, standard };
// "normal", "check", "separator", "submenu", "standard".
std::string_view menu_item_kind_name(MenuItemKind kind);

// The platform's own items, with their own titles, shortcuts and actions.
enum class StandardKind {
    services,
    hide,
    hide_others,
    show_all,
    undo,
    redo,
    cut,
    copy,
    paste,
    select_all,
    full_screen,
    minimize,
    maximize,
    bring_all_to_front,
    about,
};
// The snake-case name: "services", "hide_others", "full_screen", "about", ...
std::string_view standard_kind_name(StandardKind kind);
std::optional<StandardKind> standard_kind_from_name(std::string_view name);

// A submenu's role in the bar: the application's Windows menu or Help menu, or neither.
enum class MenuRole { plain, windows, help };
// "plain", "windows", "help".
std::string_view menu_role_name(MenuRole role);

struct MenuItem {
    std::string id;  // empty for a separator, a standard item or a submenu without id
    std::string text;
    std::string accelerator;  // empty: none
    bool enabled = true;
    std::optional<bool> checked;  // present for a check item
    std::vector<MenuItem> children;
    MenuItemKind kind = MenuItemKind::normal;
    std::optional<StandardKind> standard;  // for a standard item
    MenuRole role = MenuRole::plain;       // for a submenu
    std::string icon_path;                 // the About item's icon; empty: none
    // Set by the model for every submenu it holds; what a `Submenu` handle refers to.
    std::uint64_t serial = 0;
};

// Checks an accelerator against the grammar above. Fails with
// `invalid accelerator "<text>": <why>`.
tolvane::Status validate_accelerator(std::string_view accelerator);

// Builders. A normal item with a non-empty accelerator the grammar refuses fails with
// `validate_accelerator`'s error; the caller may build it again without one.
tolvane::Result<MenuItem> make_item(std::string id, std::string text, std::string accelerator = {});
MenuItem make_check_item(std::string id, std::string text, bool checked = false);
MenuItem make_separator();
// The platform's standard item of `kind`, with the platform's title.
MenuItem make_standard_item(StandardKind kind);
MenuItem make_about_item(std::string text, std::string icon_path = {});
MenuItem make_submenu(std::string text, std::vector<MenuItem> items = {}, MenuRole role = MenuRole::plain);

// A live submenu of the bar. It stays valid while the bar is not replaced by `set_menu`; each of
// its operations fails with "the submenu is no longer in the menu" afterwards.
class Submenu {
public:
    Submenu() = default;
    tolvane::Result<std::size_t> count() const;
    // Fails with "no item at index <i> of a submenu of <n> items".
    tolvane::Status remove_at(std::size_t index) const;
    tolvane::Status append(MenuItem item) const;
    tolvane::Result<MenuItem> item_at(std::size_t index) const;
    // A submenu among this submenu's items, by its index there.
    tolvane::Result<Submenu> submenu_at(std::size_t index) const;
    std::uint64_t serial() const { return serial_; }

private:
    friend tolvane::Result<Submenu> menu_bar_submenu(std::size_t index);
    friend std::optional<Submenu> submenu_with_role(MenuRole role);
    explicit Submenu(std::uint64_t serial) : serial_(serial) {}
    std::uint64_t serial_ = 0;
};

// Replaces the whole bar (its top-level items are the menus); every submenu gets a new serial.
void set_menu(std::vector<MenuItem> items);
std::vector<MenuItem> menu();
// The bar's menu at `index` (0 is the first menu).
tolvane::Result<Submenu> menu_bar_submenu(std::size_t index);
// The first submenu with `role`, depth first.
std::optional<Submenu> submenu_with_role(MenuRole role);
std::optional<MenuItem> menu_item(const std::string& id);
tolvane::Status set_menu_item_enabled(const std::string& id, bool enabled);
tolvane::Status set_menu_item_checked(const std::string& id, bool checked);
tolvane::Status set_menu_item_text(const std::string& id, std::string text);

void set_menu_hook(std::function<void(const std::string& window, const std::string& id)> hook);

// A native menu can refuse to take an item; the headless bar never does on its own. While a
// refusal is set, `Submenu::append` asks it first and fails with the text it gives (none: the
// item is taken). An empty function removes it.
void set_append_refusal(std::function<std::optional<std::string>(const MenuItem& item)> refusal);
// Activates an item as a click in `window` would. "standard:<kind name>" names the first
// standard item of that kind (they have no id): Minimize and Full Screen act at once on the
// focused window's record (minimised; full screen toggled), the others do nothing; the hook is
// not run. For a check item `checked` flips, then the hook is queued to the main thread (it runs
// after the caller returns). Fails with "no menu item <id>" or "menu item <id> is disabled". The
// setters fail as the first.
tolvane::Status activate_menu_item(const std::string& window, const std::string& id);

}  // namespace platform
