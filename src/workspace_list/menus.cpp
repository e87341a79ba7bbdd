// The Open Recent submenu and the hand-over of the places to the Go menu.
#include "workspace_list/menus.h"

#include "logging/logging.h"
#include "menu/layout.h"

namespace workspace_list {
namespace {

constexpr std::string_view MENUS_LOG_TARGET = "tolvane_desktop_lib::workspace_list";

// Step 1: every new item first, so that a failure leaves the submenu as it was.
tolvane::Result<std::vector<platform::MenuItem>> recent_items(const std::vector<RecentProject>& recent) {
    std::vector<platform::MenuItem> items;
    if (recent.empty()) {
        tolvane::Result<platform::MenuItem> empty = platform::make_item("recent_empty", "No Recent Workspaces");
        if (!empty) return tolvane::fail(empty.error());
        // Disabled, so it cannot be picked; its id has no colon, so it never starts with the
        // `recent:` of a real entry.
        empty->enabled = false;
        items.push_back(std::move(empty).value());
        return items;
    }
    for (const RecentProject& project : recent) {
        // The id carries the whole path, so two workspaces of the same name still get different
        // ids.
        tolvane::Result<platform::MenuItem> item =
            platform::make_item("recent:" + project.path.string(), menu::workspace_label(project.name));
        if (!item) return tolvane::fail(item.error());
        items.push_back(std::move(item).value());
    }
    return items;
}

}  // namespace

tolvane::Status WorkspaceMenus::populate(const std::vector<RecentProject>& recent,
                                         const std::vector<RecentProject>& places_view) const {
    tolvane::Result<std::vector<platform::MenuItem>> items = recent_items(recent);
    if (!items) return tolvane::fail(items.error());

    // Index 0 is removed each time because the rest move up after a removal, and the count is
    // asked again until it is 0. An error here can leave the submenu partly emptied, with the Go
    // menu untouched.
    while (true) {
        tolvane::Result<std::size_t> count = open_recent.count();
        if (!count) return tolvane::fail(count.error());
        if (*count == 0) break;
        if (tolvane::Status removed = open_recent.remove_at(0); !removed) return removed;
    }

    for (platform::MenuItem& item : *items)
        if (tolvane::Status appended = open_recent.append(std::move(item)); !appended)
            logging::warn(MENUS_LOG_TARGET, "Open Recent: could not append an item: " + appended.error());

    // Reached even when some appends failed; an error from here comes after Open Recent has
    // already been rebuilt.
    return places.populate(places_view);
}

}  // namespace workspace_list
