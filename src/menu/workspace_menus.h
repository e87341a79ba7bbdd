// The workspace menus: the Open Recent submenu and the Go menu's listed workspaces,
// and their rebuild when the list's views change. Created and registered as managed state by the
// menu installation, with the handles of both; the installation also sets the list's announcement
// (`workspace_list::refresh_menus`) to the rebuild, so the list itself never reaches a menu.
//
// Thread-safety: `populate` runs on the main thread only, where menus live.
// `refresh_workspace_menus` may be called from any thread; it only hands the rebuild to the main
// thread. `post_menu_refresh` is called with the list lock held and must not wait for the main
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "ground/result.h"
#include "lib/hook.h"
#include "menu/menu.h"
#include "platform/menu.h"
#include "workspace_list/workspace_list.h"

namespace menu {

struct WorkspaceMenus {
    platform::Submenu open_recent;
    PlacesMenu places;

    // Builds the Open Recent items first (one enabled item "recent:<path>" with the workspace label
    // of its name per entry, or one disabled "No Recent Workspaces" with id "recent_empty" for an
    // empty list), empties the submenu, appends them (a failed append logged as the warning "Open
    // Recent: could not append an item: <error>", the rest go on), then fills the Go menu with
    // `places_view` and answers its result. Fails with the error of building an item (nothing changed)
    // or of removing one.
    tolvane::Status populate(const std::vector<workspace_list::RecentProject>& recent,
                             const std::vector<workspace_list::RecentProject>& places_view) const;
};

// Hands the rebuild of the Open Recent menu (`recent`) and of the Places menu (`places`, in list
// order) to the main thread and answers at once. Does nothing while no `WorkspaceMenus` is
// registered. Each request takes the next version number; on the main thread a request not newer
// than the one already shown is skipped, so an older list never replaces a newer one. The caller
// holds the list's lock, so versions follow the order of the list's changes. A failed rebuild is
// logged as "Failed to refresh the workspace menus: <error>".
void refresh_workspace_menus(const std::vector<workspace_list::RecentProject>& recent,
                             const std::vector<workspace_list::RecentProject>& places);

// Sets `workspace_list::refresh_menus` to `refresh_workspace_menus`. The installation calls it
// before it registers the menus; so do tests that register menus of their own.
void follow_workspace_list();

// Hands a menu rebuild to the main thread (`tasks::post_main`). Tests put a recording poster here
// to run posts in any order. Throws when the request cannot be posted; the request is then dropped.
extern tolvane::Hook<void(std::function<void()> job)> post_menu_refresh;

// The refresh versions: requests made so far, and the last request shown (main thread only).
extern std::atomic<std::uint64_t> REQUESTED_LIST_VERSION;
extern std::atomic<std::uint64_t> APPLIED_MENU_VERSION;

}  // namespace menu
