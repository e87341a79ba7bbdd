// The Open Recent submenu, the hand-over of the places to the Go menu, and the versioned rebuild.
#include "menu/workspace_menus.h"

#include <exception>
#include <utility>

#include "lib/managed.h"
#include "logging/logging.h"
#include "menu/layout.h"
#include "tasks/tasks.h"

namespace menu {
namespace {

// Keeps two menus in step with the workspace list. Once `follow_workspace_list` has set the hook,
// a list change calls `refresh_workspace_menus`, which numbers the request and posts a job holding
// both views. On the main thread the job gives way if an equal or newer number was applied;
// otherwise it rebuilds Open Recent and then the Go menu through the registered `WorkspaceMenus`.
constexpr std::string_view MENUS_LOG_TARGET = "tolvane_desktop_lib::workspace_list";

// Step 1: every new item first, so that a failure leaves the submenu as it was.
tolvane::Result<std::vector<platform::MenuItem>> recent_items(const std::vector<workspace_list::RecentProject>& recent) {
    std::vector<platform::MenuItem> items;
    if (recent.empty()) {
        tolvane::Result<platform::MenuItem> empty = platform::make_item("recent_empty", "No Recent Workspaces");
        if (!empty) return tolvane::fail(empty.error());
        empty->enabled = false;
        items.push_back(std::move(empty).value());
        return items;
    }
    for (const workspace_list::RecentProject& project : recent) {
        tolvane::Result<platform::MenuItem> item =
            platform::make_item("recent:" + project.path.string(), menu::workspace_label(project.name));
        if (!item) return tolvane::fail(item.error());
        items.push_back(std::move(item).value());
    }
    return items;
}

// Posted by `refresh_workspace_menus`; runs on the main thread, where the applied version is read
// and set.
void apply_refresh(std::uint64_t version, const std::vector<workspace_list::RecentProject>& recent_view,
                   const std::vector<workspace_list::RecentProject>& places_view) {
    // If requests 1 and 2 run in the order 2, 1, the first job stores 2 and the second returns
    // here because 2 >= 1.
    if (APPLIED_MENU_VERSION.load() >= version) return;
    // Stored before the rebuild, so a request whose rebuild fails still counts as applied and an
    // older one cannot run after it.
    APPLIED_MENU_VERSION.store(version);
    const WorkspaceMenus* menus = tolvane::managed::try_get<WorkspaceMenus>();
    if (!menus) return;
    if (tolvane::Status shown = menus->populate(recent_view, places_view); !shown)
        logging::warn(MENUS_LOG_TARGET, "Failed to refresh the workspace menus: " + shown.error());
}

}  // namespace

std::atomic<std::uint64_t> REQUESTED_LIST_VERSION{0};
std::atomic<std::uint64_t> APPLIED_MENU_VERSION{0};

tolvane::Hook<void(std::function<void()>)> post_menu_refresh{[](std::function<void()> job) {
    tasks::post_main(std::move(job));
}};

void refresh_workspace_menus(const std::vector<workspace_list::RecentProject>& recent_view,
                             const std::vector<workspace_list::RecentProject>& places_view) {
    if (!tolvane::managed::try_get<WorkspaceMenus>()) return;
    // Incrementing first makes the first request 1, above the applied version's initial 0, so it
    // is not skipped.
    const std::uint64_t version = ++REQUESTED_LIST_VERSION;
    try {
        // Both lists are captured by copy because the job may run after this call has returned and
        // its references have ended.
        post_menu_refresh([version, recent_view, places_view] { apply_refresh(version, recent_view, places_view); });
    } catch (const std::exception&) {
        // Dropped: the next change of the list brings the next request.
    }
}

void follow_workspace_list() { workspace_list::refresh_menus.set(refresh_workspace_menus); }

tolvane::Status WorkspaceMenus::populate(const std::vector<workspace_list::RecentProject>& recent,
                                         const std::vector<workspace_list::RecentProject>& places_view) const {
    tolvane::Result<std::vector<platform::MenuItem>> items = recent_items(recent);
    if (!items) return tolvane::fail(items.error());

    while (true) {
        tolvane::Result<std::size_t> count = open_recent.count();
        if (!count) return tolvane::fail(count.error());
        if (*count == 0) break;
        // The rest move up after each removal, so taking index 0 until the count is 0 empties the
        // submenu.
        if (tolvane::Status removed = open_recent.remove_at(0); !removed) return removed;
    }

    for (platform::MenuItem& item : *items)
        if (tolvane::Status appended = open_recent.append(std::move(item)); !appended)
            logging::warn(MENUS_LOG_TARGET, "Open Recent: could not append an item: " + appended.error());

    // Reached even when an append above failed, but not when building or removing an Open Recent
    // item did; the Go menu then keeps its old entries.
    return places.populate(places_view);
}

}  // namespace menu
