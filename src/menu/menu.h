// The menu bar: its installation at start-up and the Go menu's listed workspaces.
//
// Thread-safety: the installation and `PlacesMenu::populate` run on the main thread, where every
// menu operation happens; the hook may be set from any thread.
#pragma once

#include <cstddef>
#include <vector>

#include "ground/result.h"
#include "lib/hook.h"
#include "platform/menu.h"
#include "workspace_list/workspace_list.h"

namespace menu {

// Where the Go menu's listed workspaces live: its live submenu and the index in it where they
// begin (the position of the layout's placeholder: 5, after "Previous Session").
struct PlacesMenu {
    platform::Submenu submenu;
    std::size_t insert_at = 0;

    // Replaces the listed workspaces with `places`: builds one item per entry first (id
    // "place:<path>", the workspace label of its name, the binding of "workspace.show#<n>" for its
    // 1-based position n), then a separator; removes every item from `insert_at` on; when the list
    // is not empty appends the separator and the items in order. A failed append is logged as the
    // warning "Go: could not append the separator: <error>" or "Go: could not append a workspace:
    // <error>" and the rest go on. An empty list leaves the menu ending at "Previous Session".
    // Fails with the first error building an item or removing one (a build failure leaves the
    // menu unchanged).
    tolvane::Status populate(const std::vector<workspace_list::RecentProject>& places) const;
};

// Builds the menu bar from the layout, sets it, registers its Windows and Help menus, fills Open
// Recent with `recent` and the Go menu with `places` (registering `menu::WorkspaceMenus`,
// which the list's later changes rebuild: `menu::follow_workspace_list`), registers
// `zoom::ZoomMenu` and `menu::MenuItems`, sets the zoom items' enabled state from the
// stored zoom, and sets the menu hook to `picks::handle_pick`. Fails with the menu layer's first
// error; start-up then fails with it.
// Default: installs no menu bar and says so at debug level.
extern tolvane::Hook<tolvane::Status(const std::vector<workspace_list::RecentProject>& recent,
                                     const std::vector<workspace_list::RecentProject>& places)>
    install;

}  // namespace menu
