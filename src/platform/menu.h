// The menu model: items with ids, texts, accelerators and states, kept headless. Activating an
// item (a native host's click, or a bridge client) runs the menu hook on the main thread.
// Thread-safety: every function may be called from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/result.h"

namespace platform {

struct MenuItem {
    std::string id;  // empty for a separator or a submenu without id
    std::string text;
    std::string accelerator;
    bool enabled = true;
    std::optional<bool> checked;  // present for a check item
    std::vector<MenuItem> children;
};

void set_menu(std::vector<MenuItem> items);
std::vector<MenuItem> menu();
std::optional<MenuItem> menu_item(const std::string& id);
tolvane::Status set_menu_item_enabled(const std::string& id, bool enabled);
tolvane::Status set_menu_item_checked(const std::string& id, bool checked);
tolvane::Status set_menu_item_text(const std::string& id, std::string text);

void set_menu_hook(std::function<void(const std::string& window, const std::string& id)> hook);
// Activates an item as a click in `window` would: the hook is queued to the main thread. Fails
// with "no menu item <id>" or "menu item <id> is disabled". The setters fail as the first.
tolvane::Status activate_menu_item(const std::string& window, const std::string& id);

}  // namespace platform
