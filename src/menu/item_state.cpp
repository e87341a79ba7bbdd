// The two commands that set menu item state by menu id.
#include "menu/item_state.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "lib/managed.h"
#include "menu/layout.h"
#include "platform/menu.h"
#include "platform/windows.h"

namespace menu {
namespace {

// The installed bar's items; without an installation there is no item to find.
const MenuItems& installed_items() {
    // Static because a reference to it is returned and must outlive the call.
    static const MenuItems none;
    const MenuItems* items = tolvane::managed::try_get<MenuItems>();
    return items ? *items : none;
}

}  // namespace

std::string no_item_text(std::string_view id) {
    std::string quoted = "\"";
    for (char c : id) {
        // Plain char may be signed, and then bytes from 0x80 up would be negative and pass for
        // control characters in the range test below. As unsigned they reach the last branch and
        // are copied, which keeps UTF-8 text whole.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted.push_back('\\');
            quoted.push_back(c);
        } else if (c == '\n') {
            quoted += "\\n";
        } else if (c == '\r') {
            quoted += "\\r";
        } else if (c == '\0') {
            quoted += "\\0";
        } else if (c == '\t') {
            quoted += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u{%x}", byte);
            quoted += escaped;
        } else {
            quoted.push_back(c);
        }
    }
    quoted.push_back('"');
    return "no menu item with id " + quoted;
}

tolvane::Result<bool> set_menu_item_on(const std::string& window, const std::string& id, bool on) {
    tolvane::Result<bool> focused = platform::is_focused(window);
    // A focus query that fails is treated like an unfocused window, so its error does not reach
    // the caller.
    if (!focused || !*focused) return false;
    const MenuItems& items = installed_items();
    auto item = items.items.find(id);
    auto texts = items.toggles.find(id);
    // Both lookups must succeed: items also holds ordinary entries. new_tab has an item but no
    // toggle texts, so it falls through and answers true unchanged, while settings, which is not a
    // window id, ends in the error.
    if (item != items.items.end() && texts != items.toggles.end()) {
        tolvane::Status changed =
            platform::set_menu_item_text(item->second, on ? texts->second.on_text : texts->second.off_text);
        if (!changed) return tolvane::fail(changed.error());
        return true;
    }
    if (runs_in_window(id)) return true;
    return tolvane::fail(no_item_text(id));
}

tolvane::Status set_menu_item_enabled(const std::string& id, bool enabled) {
    const MenuItems& items = installed_items();
    if (auto item = items.items.find(id); item != items.items.end())
        return platform::set_menu_item_enabled(item->second, enabled);
    // Reached by ids such as next_workspace, which is a window id but has no entry in the layout.
    if (runs_in_window(id)) return {};
    return tolvane::fail(no_item_text(id));
}

void register_commands(tolvane::Commands& commands) {
    commands.add("set_menu_item_on", [](tolvane::Invocation& call) -> tolvane::CommandResult {
        const auto id = call.required<std::string>("id");
        const auto on = call.required<bool>("on");
        // The window comes from the call itself, not from an argument, so the focus test applies
        // to the window that asked.
        tolvane::Result<bool> applied = set_menu_item_on(call.window(), id, on);
        if (!applied) return tolvane::fail(applied.error());
        return nlohmann::ordered_json(*applied);
    });
    commands.add("set_menu_item_enabled", [](tolvane::Invocation& call) -> tolvane::CommandResult {
        const auto id = call.required<std::string>("id");
        const auto enabled = call.required<bool>("enabled");
        if (tolvane::Status changed = set_menu_item_enabled(id, enabled); !changed) return tolvane::fail(changed.error());
        return nlohmann::ordered_json(nullptr);
    });
}

}  // namespace menu
