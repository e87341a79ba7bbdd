// The menu model, kept headless, and the activation of its items.
//
// `menu_mutex` guards the items and the hook; it is never held while the hook runs.
#include "platform/menu.h"

#include <mutex>

#include "logging/logging.h"
#include "platform/loop.h"

namespace platform {
namespace {

constexpr std::string_view MENU_TARGET = "tolvane_desktop_lib::platform";

struct Menu {
    std::mutex menu_mutex;
    std::vector<MenuItem> items;
    std::function<void(const std::string&, const std::string&)> hook;
};

// Never destroyed: detached threads may still read the menu while the process ends.
Menu& menu_state() {
    static Menu* m = new Menu;
    return *m;
}

// Depth first, in order: the first item with the id. An empty id names no item.
MenuItem* find_in(std::vector<MenuItem>& items, const std::string& id) {
    for (MenuItem& item : items) {
        if (item.id == id) return &item;
        if (MenuItem* found = find_in(item.children, id)) return found;
    }
    return nullptr;
}

MenuItem* find_item_locked(const std::string& id) {
    if (id.empty()) return nullptr;
    return find_in(menu_state().items, id);
}

tolvane::Status no_item(const std::string& id) { return tolvane::fail("no menu item " + id); }

template <class Change>
tolvane::Status change_item(const std::string& id, Change change) {
    std::lock_guard<std::mutex> l(menu_state().menu_mutex);
    MenuItem* item = find_item_locked(id);
    if (!item) return no_item(id);
    change(*item);
    return {};
}

}  // namespace

void set_menu(std::vector<MenuItem> items) {
    std::lock_guard<std::mutex> l(menu_state().menu_mutex);
    menu_state().items = std::move(items);
}

std::vector<MenuItem> menu() {
    std::lock_guard<std::mutex> l(menu_state().menu_mutex);
    return menu_state().items;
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
    return change_item(id, [&](MenuItem& item) { item.text = std::move(text); });
}

void set_menu_hook(std::function<void(const std::string& window, const std::string& id)> hook) {
    std::lock_guard<std::mutex> l(menu_state().menu_mutex);
    menu_state().hook = std::move(hook);
}

tolvane::Status activate_menu_item(const std::string& window, const std::string& id) {
    {
        std::lock_guard<std::mutex> l(menu_state().menu_mutex);
        MenuItem* item = find_item_locked(id);
        if (!item) return no_item(id);
        if (!item->enabled) return tolvane::fail("menu item " + id + " is disabled");
    }
    // A click is queued like any native event: the hook runs after the caller returns.
    post([window, id] {
        std::function<void(const std::string&, const std::string&)> hook;
        {
            std::lock_guard<std::mutex> l(menu_state().menu_mutex);
            hook = menu_state().hook;
        }
        if (!hook) return;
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
