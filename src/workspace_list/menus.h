// The workspace list's two menus: the Open Recent submenu and the Go menu's listed workspaces.
// Created and registered as managed state by the menu installation, with the handles of both.
//
// Thread-safety: `populate` runs on the main thread only, where menus live.
#pragma once

#include <vector>

#include "lib/result.h"
#include "menu/menu.h"
#include "platform/menu.h"
#include "workspace_list/workspace_list.h"

namespace workspace_list {

struct WorkspaceMenus {
    platform::Submenu open_recent;
    menu::PlacesMenu places;

    // Builds the Open Recent items first (one enabled item "recent:<path>" with the workspace label
    // of its name per entry, or one disabled "No Recent Workspaces" with id "recent_empty" for an
    // empty list), empties the submenu, appends them (a failed append logged as the warning "Open
    // Recent: could not append an item: <error>", the rest go on), then fills the Go menu with
    // `places_view` and answers its result. Fails with the error of building an item (nothing changed)
    // or of removing one.
    tolvane::Status populate(const std::vector<RecentProject>& recent, const std::vector<RecentProject>& places_view) const;
};

}  // namespace workspace_list
