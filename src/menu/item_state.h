// The menu item state the web UI sets by menu id: whether a toggle item's thing is on (from the
// focused window only) and whether an item is enabled.
//
// Thread-safety: both operations and their commands run on the main thread.
#pragma once

#include <string>
#include <string_view>

#include "ground/result.h"

namespace tolvane {
class Commands;
}

namespace menu {

// "no menu item with id " and the id in double quotes, with a double quote, backslash or control
// character in it escaped by a backslash.
std::string no_item_text(std::string_view id);

// From a window that is not focused: false, nothing changed. Otherwise a toggle item's text
// becomes its on or off text (true, or the menu layer's error); a window id without a toggle
// answers true unchanged; any other id fails with `no_item_text`.
tolvane::Result<bool> set_menu_item_on(const std::string& window, const std::string& id, bool on);

// Enables or disables the normal item `id` (the menu layer's error when that fails); a window id
// without an item changes nothing; any other id (check items included) fails with `no_item_text`.
tolvane::Status set_menu_item_enabled(const std::string& id, bool enabled);

// Registers `set_menu_item_on` (arguments `id`, `on`; a boolean) and `set_menu_item_enabled`
// (arguments `id`, `enabled`; null).
void register_commands(tolvane::Commands& commands);

}  // namespace menu
