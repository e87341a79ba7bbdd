// The menu model, kept as a record, and the activation of its items. With windows shown, the host
// hears the bar after every change (a main-thread job that reads it then).
//
// `menu_mutex` guards the items, the submenu serials and the hook; it is never held while the
// hook runs or while a window record changes.
#include "platform/menu.h"

#include <array>
#include <mutex>
#include <utility>

#include "logging/logging.h"
#include "platform/detail.h"
#include "platform/host.h"
#include "platform/loop.h"
#include "platform/windows.h"

namespace platform {
namespace {

// Keeps one process-wide menu tree and changes it under one lock. Builders make loose items;
// `set_menu` and `Submenu::append` pass them through `adopt_locked`, which settles their kinds and
// numbers the submenus, before they join the tree. From then on items are found by id and submenus
// by serial, by a fresh search on each call, so callers hold copies or serials and no pointers.
// Changes queue a host update through `tell_host`. Activation checks the item under the lock, then
// releases it before queuing the hook or touching a window record.
constexpr std::string_view MENU_TARGET = "tolvane_desktop_lib::platform";
constexpr std::string_view STANDARD_PREFIX = "standard:";

struct Menu {
    std::mutex menu_mutex;
    std::vector<MenuItem> items;
    // Counts up across bars and is not reset by `set_menu`, so a handle from a replaced bar can't
    // match a submenu of the new one. The first submenu gets 1, which leaves 0 free to mean no
    // submenu.
    std::uint64_t last_serial = 0;
    std::function<void(const std::string&, const std::string&)> hook;
    std::function<std::optional<std::string>(const MenuItem&)> append_refusal;
};

// Never destroyed: detached threads may still read the menu while the process ends.
Menu& menu_state() {
    static Menu* m = new Menu;
    return *m;
}

// Takes `menu_mutex`, so it can't be called directly from code that holds the lock; `tell_host`
// reaches it from a posted job instead.
std::vector<MenuItem> menu_now();

// Tells the host, when windows are shown, that the bar changed; it reads the bar once its turn
// comes, so the menu's lock may be held here.
void tell_host() {
    if (!detail::host()) return;
    // The host is looked up again inside the job because it may be gone by the time the job runs.
    // Two quick changes queue two jobs, and the first may already show both, since the bar is read
    // when the job runs and not when it is queued.
    post([] {
        if (host::Host* h = detail::host()) h->menu_changed(menu_now());
    });
}

struct StandardInfo {
    StandardKind kind;
    std::string_view name;
    std::string_view title;
    std::string_view accelerator;
};

// One row per `StandardKind`, which is the source for names, titles and shortcuts alike. A kind
// without a row would get the services row from `standard_info`, so a new kind needs a row and a
// larger array size.
constexpr std::array<StandardInfo, 15> STANDARD_ITEMS{{
    {StandardKind::services, "services", "Services", ""},
    {StandardKind::hide, "hide", "Hide", "CmdOrCtrl+H"},
    {StandardKind::hide_others, "hide_others", "Hide Others", "CmdOrCtrl+Alt+H"},
    {StandardKind::show_all, "show_all", "Show All", ""},
    {StandardKind::undo, "undo", "Undo", "CmdOrCtrl+Z"},
    {StandardKind::redo, "redo", "Redo", "CmdOrCtrl+Shift+Z"},
    {StandardKind::cut, "cut", "Cut", "CmdOrCtrl+X"},
    {StandardKind::copy, "copy", "Copy", "CmdOrCtrl+C"},
    {StandardKind::paste, "paste", "Paste", "CmdOrCtrl+V"},
    {StandardKind::select_all, "select_all", "Select All", "CmdOrCtrl+A"},
    {StandardKind::full_screen, "full_screen", "Toggle Full Screen", "Control+CmdOrCtrl+F"},
    {StandardKind::minimize, "minimize", "Minimize", "CmdOrCtrl+M"},
    {StandardKind::maximize, "maximize", "Zoom", ""},
    {StandardKind::bring_all_to_front, "bring_all_to_front", "Bring All to Front", ""},
    {StandardKind::about, "about", "About", ""},
}};

const StandardInfo& standard_info(StandardKind kind) {
    for (const StandardInfo& info : STANDARD_ITEMS)
        if (info.kind == kind) return info;
    return STANDARD_ITEMS.front();
}

// Keeps `kind` in step with items built by hand: children make a submenu, a check state a
// check item. Gives every submenu a fresh serial.
void adopt_locked(MenuItem& item) {
    // Presence of `checked` decides, not its value: an item built with `checked = false` still
    // becomes a check item. Children are tested first, so an item with both becomes a submenu.
    if (item.kind == MenuItemKind::normal) {
        if (!item.children.empty())
            item.kind = MenuItemKind::submenu;
        else if (item.checked)
            item.kind = MenuItemKind::check;
    }
    if (item.kind == MenuItemKind::check && !item.checked) item.checked = false;
    // The parent is numbered before its children. On a fresh model, a bar of File (holding Recent)
    // and Edit gets File 1, Recent 2, Edit 3. A serial the item brought along, as in a copy from
    // `item_at`, is overwritten, so two submenus in the tree don't share one.
    if (item.kind == MenuItemKind::submenu) item.serial = ++menu_state().last_serial;
    for (MenuItem& child : item.children) adopt_locked(child);
}

// Depth first, in order: the first item the predicate accepts.
template <class Pred>
MenuItem* find_if_in(std::vector<MenuItem>& items, const Pred& pred) {
    for (MenuItem& item : items) {
        if (pred(item)) return &item;
        if (MenuItem* found = find_if_in(item.children, pred)) return found;
    }
    return nullptr;
}

// An empty id names no item.
MenuItem* find_item_locked(const std::string& id) {
    if (id.empty()) return nullptr;
    return find_if_in(menu_state().items, [&](const MenuItem& item) { return item.id == id; });
}

// Zero is refused up front because a default `Submenu` handle carries it, as does a submenu that
// has not been adopted yet.
MenuItem* find_submenu_locked(std::uint64_t serial) {
    if (serial == 0) return nullptr;
    return find_if_in(menu_state().items, [&](const MenuItem& item) {
        return item.kind == MenuItemKind::submenu && item.serial == serial;
    });
}

tolvane::Status no_item(const std::string& id) { return tolvane::fail("no menu item " + id); }

constexpr std::string_view GONE_SUBMENU = "the submenu is no longer in the menu";

template <class Change>
tolvane::Status change_item(const std::string& id, Change change) {
    std::lock_guard<std::mutex> l(menu_state().menu_mutex);
    MenuItem* item = find_item_locked(id);
    if (!item) return no_item(id);
    change(*item);
    tell_host();
    return {};
}

// The modifier groups of the grammar; each may appear once.
enum class ModifierGroup { cmd_or_ctrl, command, control, alt, shift };

// Matching is case-sensitive. CmdOrCtrl, Cmd and Ctrl fall into three separate groups, so
// "Control+CmdOrCtrl+F" passes, while "Ctrl+Control+F" is refused as a repeat.
std::optional<ModifierGroup> modifier_group(std::string_view name) {
    if (name == "CmdOrCtrl" || name == "CommandOrControl") return ModifierGroup::cmd_or_ctrl;
    if (name == "Cmd" || name == "Command" || name == "Super") return ModifierGroup::command;
    if (name == "Control" || name == "Ctrl") return ModifierGroup::control;
    if (name == "Alt" || name == "Option") return ModifierGroup::alt;
    if (name == "Shift") return ModifierGroup::shift;
    return std::nullopt;
}

// At most two digits and no leading zero, so `n` stays within 99. With the range 1 to 24, "24"
// passes, while "25", "07" and "0" fail.
bool is_decimal_in(std::string_view digits, int low, int high) {
    if (digits.empty() || digits.size() > 2 || digits[0] == '0') return false;
    int n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    return n >= low && n <= high;
}

bool is_key_name(std::string_view key) {
    // Accepts "!" to "~" except "+", which separates the parts. Bytes outside ASCII fail one of
    // the two bounds whether `char` is signed or not. A lone "F" is settled here as a letter and
    // doesn't reach the function-key test below.
    if (key.size() == 1) return key[0] > ' ' && key[0] < 0x7f && key[0] != '+';
    static constexpr std::array<std::string_view, 16> NAMED{
        "Tab",       "Space",      "Enter", "Escape", "Backspace", "Delete",   "ArrowUp", "ArrowDown",
        "ArrowLeft", "ArrowRight", "Home",  "End",    "PageUp",    "PageDown", "Plus",    "Minus"};
    for (std::string_view name : NAMED)
        if (key == name) return true;
    if (key.size() == 6 && key.substr(0, 5) == "Digit") return key[5] >= '0' && key[5] <= '9';
    if (key.size() >= 2 && key[0] == 'F') return is_decimal_in(key.substr(1), 1, 24);
    return false;
}

}  // namespace

std::string_view menu_item_kind_name(MenuItemKind kind) {
    switch (kind) {
        case MenuItemKind::normal: return "normal";
        case MenuItemKind::check: return "check";
        case MenuItemKind::separator: return "separator";
        case MenuItemKind::submenu: return "submenu";
        case MenuItemKind::standard: return "standard";
    }
    return "normal";
}

std::string_view standard_kind_name(StandardKind kind) { return standard_info(kind).name; }

std::optional<StandardKind> standard_kind_from_name(std::string_view name) {
    for (const StandardInfo& info : STANDARD_ITEMS)
        if (info.name == name) return info.kind;
    return std::nullopt;
}

std::string_view menu_role_name(MenuRole role) {
    switch (role) {
        case MenuRole::plain: return "plain";
        case MenuRole::windows: return "windows";
        case MenuRole::help: return "help";
    }
    return "plain";
}

// Splits at each "+", then treats the last part as the key and those before it as modifiers, in
// any order. The parts are views into `accelerator`, and errors quote the text as given.
tolvane::Status validate_accelerator(std::string_view accelerator) {
    auto refuse = [&](const std::string& why) {
        return tolvane::fail("invalid accelerator \"" + std::string(accelerator) + "\": " + why);
    };
    if (accelerator.empty()) return refuse("it is empty");
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t plus = accelerator.find('+', start);
        // For "CmdOrCtrl+Z" the first "+" is at 9, giving the part 0 to 9 and a new start of 10;
        // the next search finds none, and `npos` as the length takes the rest, "Z".
        parts.push_back(accelerator.substr(start, plus == std::string_view::npos ? plus : plus - start));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    // "Ctrl++" splits into "Ctrl" and two empty parts, so it ends here and not at the modifier or
    // key checks.
    for (std::string_view part : parts)
        if (part.empty()) return refuse("an empty part (write the + key as \"Plus\")");
    // Indexed by the value of `ModifierGroup`, so its size must grow with that enum.
    std::array<bool, 5> seen{};
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto group = modifier_group(parts[i]);
        if (!group) return refuse("unknown modifier \"" + std::string(parts[i]) + "\"");
        auto& once = seen[static_cast<std::size_t>(*group)];
        if (once) return refuse("modifier \"" + std::string(parts[i]) + "\" given twice");
        once = true;
    }
    std::string_view key = parts.back();
    // Catches "Shift" or "Ctrl+Alt", where the last part is itself a modifier; without it the
    // error would be the less helpful unknown key.
    if (modifier_group(key)) return refuse("no key after the modifiers");
    if (!is_key_name(key)) return refuse("unknown key \"" + std::string(key) + "\"");
    return {};
}

tolvane::Result<MenuItem> make_item(std::string id, std::string text, std::string accelerator) {
    // An empty accelerator means none and must skip the check, since `validate_accelerator`
    // refuses empty text.
    if (!accelerator.empty()) {
        if (auto valid = validate_accelerator(accelerator); !valid) return tolvane::fail(valid.error());
    }
    MenuItem item;
    item.id = std::move(id);
    item.text = std::move(text);
    item.accelerator = std::move(accelerator);
    return item;
}

MenuItem make_check_item(std::string id, std::string text, bool checked) {
    MenuItem item;
    item.id = std::move(id);
    item.text = std::move(text);
    item.kind = MenuItemKind::check;
    item.checked = checked;
    return item;
}

MenuItem make_separator() {
    MenuItem item;
    item.kind = MenuItemKind::separator;
    return item;
}

// The id stays empty, so lookups by id pass over this item; `activate_menu_item` reaches it
// through its kind, as in "standard:about".
MenuItem make_standard_item(StandardKind kind) {
    const StandardInfo& info = standard_info(kind);
    MenuItem item;
    item.kind = MenuItemKind::standard;
    item.standard = kind;
    item.text = std::string(info.title);
    item.accelerator = std::string(info.accelerator);
    return item;
}

MenuItem make_about_item(std::string text, std::string icon_path) {
    MenuItem item = make_standard_item(StandardKind::about);
    item.text = std::move(text);
    item.icon_path = std::move(icon_path);
    return item;
}

// The serial stays 0 until `set_menu` or `append` adopts the submenu, so no working handle exists
// for it before then.
MenuItem make_submenu(std::string text, std::vector<MenuItem> items, MenuRole role) {
    MenuItem item;
    item.kind = MenuItemKind::submenu;
    item.text = std::move(text);
    item.children = std::move(items);
    item.role = role;
    return item;
}

tolvane::Result<std::size_t> Submenu::count() const {
    std::lock_guard<std::mutex> l(menu_state().menu_mutex);
    const MenuItem* sub = find_submenu_locked(serial_);
    if (!sub) return tolvane::fail(std::string(GONE_SUBMENU));
    return sub->children.size();
}

// Later items move down by one index. Removing a submenu takes its whole subtree with it, and
// handles to submenus in there then fail with the same error as after `set_menu`.
tolvane::Status Submenu::remove_at(std::size_t index) const {
    std::lock_guard<std::mutex> l(menu_state().menu_mutex);
    MenuItem* sub = find_submenu_locked(serial_);
    if (!sub) return tolvane::fail(std::string(GONE_SUBMENU));
    if (index >= sub->children.size())
        return tolvane::fail("no item at index " + std::to_string(index) + " of a submenu of " +
                             std::to_string(sub->children.size()) + " items");
    sub->children.erase(sub->children.begin() + static_cast<std::ptrdiff_t>(index));
    tell_host();
    return {};
}

tolvane::Status Submenu::append(MenuItem item) const {
    std::lock_guard<std::mutex> l(menu_state().menu_mutex);
    MenuItem* sub = find_submenu_locked(serial_);
    if (!sub) return tolvane::fail(std::string(GONE_SUBMENU));
    // The refusal runs with `menu_mutex` held, so it must not call functions that take the lock.
    // It sees the item before adoption: the kind may still be `normal` for an item with children.
    // A refused item uses up no serial.
    if (menu_state().append_refusal)
        if (std::optional<std::string> refused = menu_state().append_refusal(item)) return tolvane::fail(*refused);
    adopt_locked(item);
    sub->children.push_back(std::move(item));
    tell_host();
    return {};
}

void set_append_refusal(std::function<std::optional<std::string>(const MenuItem&)> refusal) {
    std::lock_guard<std::mutex> l(menu_state().menu_mutex);
    menu_state().append_refusal = std::move(refusal);
}

// Answers a copy with all its children; changing it has no effect on the bar.
tolvane::Result<MenuItem> Submenu::item_at(std::size_t index) const {
    std::lock_guard<std::mutex> l(menu_state().menu_mutex);
    const MenuItem* sub = find_submenu_locked(serial_);
    if (!sub) return tolvane::fail(std::string(GONE_SUBMENU));
    if (index >= sub->children.size())
        return tolvane::fail("no item at index " + std::to_string(index) + " of a submenu of " +
                             std::to_string(sub->children.size()) + " items");
    return sub->children[index];
}

// The lock is released once `item_at` returns. If the bar changes before the handle is used, its
// serial finds nothing and the operation fails cleanly instead of reaching another submenu.
tolvane::Result<Submenu> Submenu::submenu_at(std::size_t index) const {
    auto item = item_at(index);
    if (!item) return tolvane::fail(item.error());
    if (item->kind != MenuItemKind::submenu)
        return tolvane::fail("the item at index " + std::to_string(index) + " is not a submenu");
    return Submenu(item->serial);
}

void set_menu(std::vector<MenuItem> items) {
    std::lock_guard<std::mutex> l(menu_state().menu_mutex);
    for (MenuItem& item : items) adopt_locked(item);
    menu_state().items = std::move(items);
    tell_host();
}

std::vector<MenuItem> menu() {
    std::lock_guard<std::mutex> l(menu_state().menu_mutex);
    return menu_state().items;
}

namespace {
std::vector<MenuItem> menu_now() { return menu(); }
}  // namespace

tolvane::Result<Submenu> menu_bar_submenu(std::size_t index) {
    std::lock_guard<std::mutex> l(menu_state().menu_mutex);
    const auto& items = menu_state().items;
    if (index >= items.size())
        return tolvane::fail("the menu bar has no menu at index " + std::to_string(index));
    if (items[index].kind != MenuItemKind::submenu)
        return tolvane::fail("the item at index " + std::to_string(index) + " of the menu bar is not a submenu");
    return Submenu(items[index].serial);
}

// `MenuRole::plain` is the default role, so asking for it finds the first submenu that was given
// no special role.
std::optional<Submenu> submenu_with_role(MenuRole role) {
    std::lock_guard<std::mutex> l(menu_state().menu_mutex);
    const MenuItem* found = find_if_in(menu_state().items, [&](const MenuItem& item) {
        return item.kind == MenuItemKind::submenu && item.role == role;
    });
    if (!found) return std::nullopt;
    return Submenu(found->serial);
}

std::optional<MenuItem> menu_item(const std::string& id) {
    std::lock_guard<std::mutex> l(menu_state().menu_mutex);
    MenuItem* item = find_item_locked(id);
    if (!item) return std::nullopt;
    return *item;
}

tolvane::Status set_menu_item_enabled(const std::string& id, bool enabled) {
    return change_item(id, [&](MenuItem& item) { item.enabled = enabled; });
}

tolvane::Status set_menu_item_checked(const std::string& id, bool checked) {
    return change_item(id, [&](MenuItem& item) { item.checked = checked; });
}

tolvane::Status set_menu_item_text(const std::string& id, std::string text) {
    // Moving from `text` inside the lambda relies on `change_item` calling it at most once.
    return change_item(id, [&](MenuItem& item) { item.text = std::move(text); });
}

void set_menu_hook(std::function<void(const std::string& window, const std::string& id)> hook) {
    std::lock_guard<std::mutex> l(menu_state().menu_mutex);
    menu_state().hook = std::move(hook);
}

namespace {

// The window records' focused window, if any.
std::optional<WindowInfo> focused_record() {
    for (const std::string& label : window_labels()) {
        auto info = window(label);
        if (info && info->focused) return info;
    }
    return std::nullopt;
}

// Expects an id that starts with the prefix: "standard:minimize" leaves "minimize" to look up. The
// kind must also be in the current bar and enabled, so a known name without such an item fails
// like an unknown one.
tolvane::Status activate_standard(const std::string& id) {
    auto kind = standard_kind_from_name(std::string_view(id).substr(STANDARD_PREFIX.size()));
    if (!kind) return no_item(id);
    {
        std::lock_guard<std::mutex> l(menu_state().menu_mutex);
        const MenuItem* item = find_if_in(menu_state().items, [&](const MenuItem& it) {
            return it.kind == MenuItemKind::standard && it.standard == kind;
        });
        if (!item) return no_item(id);
        if (!item->enabled) return tolvane::fail("menu item " + id + " is disabled");
    }
    // The other kinds succeed without effect once the item has been found and enabled, as do these
    // two when no window has focus.
    if (*kind != StandardKind::minimize && *kind != StandardKind::full_screen) return {};
    auto target = focused_record();
    if (!target) return {};
    // The record may have gone meanwhile: a pick on a closing window does nothing.
    if (*kind == StandardKind::minimize)
        (void)minimize(target->label);
    else
        (void)set_fullscreen(target->label, !target->fullscreen);
    return {};
}

}  // namespace

tolvane::Status activate_menu_item(const std::string& window, const std::string& id) {
    // Tested before the id lookup, so an item whose own id starts with "standard:" can't be
    // activated by that id.
    if (id.starts_with(STANDARD_PREFIX)) return activate_standard(id);
    {
        std::lock_guard<std::mutex> l(menu_state().menu_mutex);
        MenuItem* item = find_item_locked(id);
        if (!item) return no_item(id);
        // Comes before the flip, so a refused click leaves the check mark as it was.
        if (!item->enabled) return tolvane::fail("menu item " + id + " is disabled");
        // As a native menu does, the mark flips before the listener hears of the click.
        if (item->kind == MenuItemKind::check) {
            item->checked = !item->checked.value_or(false);
            tell_host();
        }
    }
    // A click is queued like any native event: the hook runs after the caller returns.
    post([window, id] {
        // The hook is read when the job runs, so a click queued before `set_menu_hook` goes to the
        // new hook. Copying it out lets the lock go before the call; the hook can then use menu
        // functions, and replacing it meanwhile doesn't destroy the one running.
        std::function<void(const std::string&, const std::string&)> hook;
        {
            std::lock_guard<std::mutex> l(menu_state().menu_mutex);
            hook = menu_state().hook;
        }
        if (!hook) return;
        // The caller has already been answered, so a failure can only be logged; catching
        // everything keeps it from leaving the posted job. A check mark flipped by the click stays
        // flipped.
        try {
            hook(window, id);
        } catch (const std::exception& e) {
            logging::error(MENU_TARGET, std::string("menu hook failed: ") + e.what());
        } catch (...) {
            logging::error(MENU_TARGET, "menu hook failed with an unknown exception");
        }
    });
    return {};
}

}  // namespace platform
