// The menu bar's layout, the menu ids' actions and the construction of one normal item.
#include "menu/layout.h"

#include <array>

#include "logging/logging.h"

namespace menu {
namespace {

// Describes the menu bar as data and builds its ordinary items. The installer walks the list from
// layout() and calls Build::add_item for the normal and toggle entries. That call looks up the key
// through key_of, which goes from menu id to action to binding, and build_item turns the binding
// into an accelerator, a visible label or nothing. The item is then appended to its submenu and
// recorded under its id, where the state commands find it. The window id table is separate from
// the action table and decides how those commands answer for ids they cannot change.
constexpr std::string_view LAYOUT_LOG_TARGET = "tolvane_desktop_lib::menu";

struct IdAction {
    std::string_view id;
    std::string_view action;
};

// An id without a row, such as check_update or show_logs, gets no key and becomes a plain item.
// Keep the array size equal to the number of rows: too many rows do not compile, and too few leave
// blank entries that an empty id would match.
constexpr std::array<IdAction, 19> ID_ACTIONS = {{
    {"keyboard_shortcuts", "help.shortcuts"},
    {"report_bug", "bug.report"},
    {"new_tab", "tab.new"},
    {"next_tab", "tab.next"},
    {"prev_tab", "tab.previous"},
    {"close_chat_tab", "tab.close"},
    {"new_session", "session.new"},
    {"next_session", "session.next"},
    {"prev_session", "session.previous"},
    {"new_workspace", "workspace.new"},
    {"close_workspace", "workspace.close"},
    {"open_folder", "workspace.open"},
    {"toggle_sidebar", "sidebar.toggle"},
    {"toggle_viewer", "inspector.toggle"},
    {"settings", "app.settings"},
    {"quit", "app.quit"},
    {"zoom_in", "zoom.in"},
    {"zoom_out", "zoom.out"},
    {"zoom_reset", "zoom.reset"},
}};

// An id may stand here without having a menu item, as next_workspace does. Ids such as settings,
// quit and the zoom ones are absent, so runs_in_window is false for them even though they have
// actions.
constexpr std::array<std::string_view, 15> WINDOW_IDS = {
    "new_tab",        "next_tab",      "prev_tab",       "report_bug",      "new_session",
    "open_folder",    "next_session",  "prev_session",   "new_workspace",   "toggle_viewer",
    "close_chat_tab", "next_workspace", "toggle_sidebar", "close_workspace", "keyboard_shortcuts",
};

bool is_zoom_id(std::string_view id) { return id == "zoom_in" || id == "zoom_out" || id == "zoom_reset"; }

}  // namespace

std::optional<std::string_view> action_of(std::string_view id) {
    // The returned view points at a literal in the table, so it stays valid after the id passed in
    // is gone.
    for (const IdAction& entry : ID_ACTIONS)
        if (entry.id == id) return entry.action;
    return std::nullopt;
}

std::optional<KeyBinding> key_of(std::string_view id) {
    // For example, new_tab gives tab.new, and the binding of that action decides the key. An id
    // without an action stops here with no binding.
    std::optional<std::string_view> action = action_of(id);
    if (!action) return std::nullopt;
    return binding_of_action(*action);
}

std::string workspace_label(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        out.push_back(c);
        // Each ampersand is doubled, so "R&D" becomes "R&&D"; other bytes are copied as they are.
        if (c == '&') out.push_back('&');
    }
    return out;
}

bool runs_in_window(std::string_view id) {
    for (std::string_view window_id : WINDOW_IDS)
        if (window_id == id) return true;
    return false;
}

tolvane::Result<platform::MenuItem> build_item(const std::string& id, const std::string& text,
                                               const std::optional<KeyBinding>& binding) {
    // For a zoom item the key text is joined to the title after a tab and no accelerator is
    // passed, so the key is shown but not registered by this item. A label binding on another id
    // matches neither branch and gives the plain item at the end.
    if (binding && binding->kind == BindingKind::label && is_zoom_id(id))
        return platform::make_item(id, text + "\t" + std::string(binding->text));
    if (binding && binding->kind == BindingKind::accelerator) {
        const std::string accelerator(binding->text);
        tolvane::Result<platform::MenuItem> with_key = platform::make_item(id, text, accelerator);
        // A refused accelerator is logged and the item is built again without a key, so one bad
        // binding does not stop the whole bar from being installed. Only a failure of the plain
        // item reaches the caller.
        if (with_key) return with_key;
        logging::error(LAYOUT_LOG_TARGET,
                       "menu: " + id + " cannot take the key " + accelerator + ": " + with_key.error());
    }
    return platform::make_item(id, text);
}

tolvane::Status Build::add_item(platform::MenuItem& submenu, const std::string& id, const std::string& text) {
    tolvane::Result<platform::MenuItem> item = build_item(id, text, key_of(id));
    if (!item) return tolvane::fail(item.error());
    // The id itself serves as the handle. It is recorded only after the item was built, so a
    // failed build leaves both the map and the submenu unchanged. Adding the same id twice would
    // append a second entry but keep one record.
    items[id] = id;
    submenu.children.push_back(std::move(item).value());
    return {};
}

namespace layout {

std::vector<MenuSpec> layout() {
    using platform::MenuRole;
    using platform::StandardKind;
    // Order matters, because the installer remembers the two workspace menus by position. File is
    // menu 1 and Open Recent its entry 5, counting from 0 with separators included. Go is menu 4,
    // and Places adds no entry of its own but marks index 5, after the five entries before it. The
    // installer takes these positions from this list as it builds, so entries can be moved here
    // without changing numbers elsewhere.
    return {
        {"Tolvane Desktop",
         {About{}, Item{"check_update", "Check for Updates…"}, Separator{}, Item{"settings", "Settings…"}, Separator{},
          Standard{StandardKind::services}, Separator{}, Standard{StandardKind::hide},
          Standard{StandardKind::hide_others}, Standard{StandardKind::show_all}, Separator{},
          Item{"quit", "Quit Tolvane Desktop"}},
         MenuRole::plain},
        {"File",
         {Item{"new_tab", "New Tab"}, Item{"new_session", "New Session"}, Item{"new_workspace", "New Workspace…"},
          Separator{}, Item{"open_folder", "Open Workspace…"}, OpenRecent{"Open Recent"}, Separator{},
          Item{"close_chat_tab", "Close Tab"}, Item{"close_workspace", "Close Workspace"}},
         MenuRole::plain},
        {"Edit",
         {Standard{StandardKind::undo}, Standard{StandardKind::redo}, Separator{}, Standard{StandardKind::cut},
          Standard{StandardKind::copy}, Standard{StandardKind::paste}, Standard{StandardKind::select_all}},
         MenuRole::plain},
        {"View",
         {Toggle{"toggle_sidebar", "Hide Sidebar", "Show Sidebar"},
          Toggle{"toggle_viewer", "Hide Inspector", "Show Inspector"}, Separator{}, Item{"zoom_in", "Zoom In"},
          Item{"zoom_out", "Zoom Out"}, Item{"zoom_reset", "Actual Size"}, Separator{},
          Standard{StandardKind::full_screen}, Separator{}, Check{"developer_annotations", "Show Developer Annotations"}},
         MenuRole::plain},
        {"Go",
         {Item{"next_tab", "Show Next Tab"}, Item{"prev_tab", "Show Previous Tab"}, Separator{},
          Item{"next_session", "Next Session"}, Item{"prev_session", "Previous Session"}, Places{}},
         MenuRole::plain},
        {"Window",
         {Standard{StandardKind::minimize}, Standard{StandardKind::maximize}, Separator{},
          Standard{StandardKind::bring_all_to_front}},
         MenuRole::windows},
        {"Help",
         {Item{"keyboard_shortcuts", "Keyboard Shortcuts"}, Item{"whats_new", "What’s New…"}, Separator{},
          Item{"report_bug", "Report a Bug…"}, Item{"show_logs", "Show Logs"}},
         MenuRole::help},
    };
}

// Taken from the shortcuts and not written as a number here, so the two counts cannot drift apart.
std::size_t places_count() { return shortcuts::workspace_shortcut_count(); }

}  // namespace layout

}  // namespace menu
