// The Go menu's listed workspaces.
#include <string>
#include <vector>

#include "logging/logging.h"
#include "menu/layout.h"
#include "menu/menu.h"

namespace menu {
namespace {

// Rebuilds the tail of a live submenu in three phases: build the new items, cut everything from
// the insertion index on, then append a separator and the items. Entries before the index are not
// touched.
constexpr std::string_view PLACES_LOG_TARGET = "tolvane_desktop_lib::menu";

}  // namespace

tolvane::Status PlacesMenu::populate(const std::vector<workspace_list::RecentProject>& places) const {
    std::vector<platform::MenuItem> items;
    items.reserve(places.size());
    // Counts from 1 because the action names do: `places[0]` is looked up as "workspace.show#1".
    for (std::size_t n = 1; n <= places.size(); ++n) {
        const workspace_list::RecentProject& place = places[n - 1];
        tolvane::Result<platform::MenuItem> item =
            build_item("place:" + place.path.string(), workspace_label(place.name),
                       binding_of_action("workspace.show#" + std::to_string(n)));
        if (!item) return tolvane::fail(item.error());
        items.push_back(std::move(item).value());
    }
    platform::MenuItem separator = platform::make_separator();

    while (true) {
        tolvane::Result<std::size_t> count = submenu.count();
        if (!count) return tolvane::fail(count.error());
        // Later entries move down after each removal, so the index stays fixed. With `insert_at` 5
        // and 9 entries, position 5 is removed four times, until the count is 5.
        if (*count <= insert_at) break;
        if (tolvane::Status removed = submenu.remove_at(insert_at); !removed) return removed;
    }

    if (places.empty()) return {};
    if (tolvane::Status appended = submenu.append(std::move(separator)); !appended)
        logging::warn(PLACES_LOG_TARGET, "Go: could not append the separator: " + appended.error());
    for (platform::MenuItem& item : items)
        if (tolvane::Status appended = submenu.append(std::move(item)); !appended)
            logging::warn(PLACES_LOG_TARGET, "Go: could not append a workspace: " + appended.error());
    return {};
}

}  // namespace menu
