// What a pick of a menu item does.
#include "menu/picks.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "accounts/accounts.h"
#include "close_guard/close_guard.h"
#include "dialog/dialog.h"
#include "lib/app_state.h"
#include "lib/managed.h"
#include "logging/logging.h"
#include "menu/layout.h"
#include "observability/observability.h"
#include "open_transcripts/open_transcripts.h"
#include "platform/calls.h"
#include "platform/loop.h"
#include "platform/menu.h"
#include "platform/windows.h"
#include "settings_window/settings_window.h"
#include "whats_new_window/whats_new_window.h"
#include "workspace_list/classify.h"
#include "workspace_list/workspace_list.h"
#include "workspace_open/workspace_open.h"
#include "workspace_windows/workspace_windows.h"
#include "workspaces/workspaces.h"
#include "zoom/zoom.h"

namespace menu::picks {
namespace {

// Turns the id of a picked menu item into an action. Fixed ids are tested first, then the window
// ids, then the two path prefixes. A path takes a longer route: a detached thread classifies the
// folder, and a job posted from there returns to the main thread to choose a window. The account
// read at the pick travels inside the request and is compared again after classification and once
// more in the posted job.
constexpr std::string_view PICKS_LOG_TARGET = "tolvane_desktop_lib::menu::picks";
constexpr std::string_view RECENT_PREFIX = "recent:";
constexpr std::string_view PLACE_PREFIX = "place:";

// The developer-annotations check item's state: the menu layer flipped it before the pick
// arrived. A missing item, or one that is not a check item, counts as unchecked.
bool annotations_checked() {
    const MenuItems* items = tolvane::managed::try_get<MenuItems>();
    if (!items) return false;
    auto found = items->checks.find("developer_annotations");
    if (found == items->checks.end()) return false;
    // The stored handle is only an id, so the current state is read from the menu model at each
    // pick.
    std::optional<platform::MenuItem> item = platform::menu_item(found->second);
    return item && item->checked.value_or(false);
}

// The flag in the focused pair is ignored here, unlike in `open_on_main`: a focused workspace
// window gets the event whether or not it is empty.
void new_workspace() {
    tolvane::AppState& app = tolvane::managed::get<tolvane::AppState>();
    if (std::optional<std::pair<std::string, bool>> focused = tolvane::focused_workspace_window(app)) {
        platform::emit_to(focused->first, "menu-new_workspace", nullptr);
        return;
    }
    tolvane::open_empty_window(app);
}

void window_action(const std::string& id) {
    std::optional<std::string> focused = focused_window();
    if (!focused) return;
    // Settings is closed natively for this one id; every other window id picked there still goes
    // out as an event, for example "menu-toggle_sidebar".
    if (id == "close_chat_tab" && *focused == "settings") {
        platform::request_close(*focused);
        return;
    }
    platform::emit_to(*focused, "menu-" + id, nullptr);
}

void pick_workspace(std::string folder) {
    // The account is read before the thread starts, so a switch made while the worker runs shows
    // up as a difference later.
    PickedWorkspace request{std::move(folder), accounts::current()};
    std::thread([request = std::move(request)]() mutable {
        // An exception that left the thread's function would end the whole process, so a standard
        // one is caught and logged here.
        try {
            open_listed_workspace(std::move(request));
        } catch (const std::exception& e) {
            logging::error(PICKS_LOG_TARGET, std::string("menu: the picked workspace failed: ") + e.what());
        }
    }).detach();
}

std::string quoted_name(const std::string& folder) { return "“" + dialog::workspace_name(folder) + "”"; }

}  // namespace

void handle_pick(const std::string& id) {
    if (id == "quit") return close_guard::request_quit();
    if (id == "zoom_in") return zoom::handle_zoom(zoom::ZoomAction::in);
    if (id == "zoom_out") return zoom::handle_zoom(zoom::ZoomAction::out);
    if (id == "zoom_reset") return zoom::handle_zoom(zoom::ZoomAction::reset);
    if (id == "settings" || id == "check_update") return settings_window::open_settings_window();
    if (id == "whats_new") return whats_new_window::open_whats_new_window();
    if (id == "show_logs") return observability::show_logs();
    // This test must stay ahead of `runs_in_window`, which also accepts the id: through
    // `window_action` the pick would do nothing without a focused window instead of opening an
    // empty one.
    if (id == "new_workspace") return new_workspace();
    if (id == "developer_annotations") return open_transcripts::set_developer_annotations(annotations_checked());
    if (runs_in_window(id)) return window_action(id);
    // Only the prefix length is cut, so "recent:/home/a:b" gives "/home/a:b". The placeholder id
    // "recent_empty" has no colon after "recent", matches no rule and falls through.
    if (id.starts_with(RECENT_PREFIX)) return pick_workspace(id.substr(RECENT_PREFIX.size()));
    if (id.starts_with(PLACE_PREFIX)) return pick_workspace(id.substr(PLACE_PREFIX.size()));
}

std::optional<std::string> focused_window() {
    for (const std::string& label : platform::window_labels()) {
        // A window whose focus cannot be queried counts as not focused, and the search goes on.
        tolvane::Result<bool> focused = platform::is_focused(label);
        if (focused && *focused) return label;
    }
    return std::nullopt;
}

void open_listed_workspace(PickedWorkspace request) {
    const workspace_list::RecentTarget target = workspace_list::classify_recent_target(request.folder);
    // Compared after the classification, during which the account can change, and before any alert
    // or removal, so neither happens for a different account. Two empty values are equal: a pick
    // made while signed out continues if still signed out.
    if (accounts::current() != request.account) {
        logging::info(PICKS_LOG_TARGET, "menu: the account changed, so the picked workspace does not open");
        return;
    }
    switch (target) {
        // The one result that removes the entry from the list; the other two failures keep it,
        // since the folder may become available again.
        case workspace_list::RecentTarget::Missing: {
            dialog::show_warning_alert(quoted_name(request.folder) +
                                       " can’t be found. It may have been moved, renamed, or deleted.");
            auto removed = workspace_list::remove_workspace(request.folder);
            if (!removed) logging::warn(PICKS_LOG_TARGET, "menu: could not drop the entry: " + removed.error());
            return;
        }
        case workspace_list::RecentTarget::Inaccessible:
            dialog::show_warning_alert(quoted_name(request.folder) +
                                       " can’t be opened right now. Tolvane may not have permission to access "
                                       "it, or the drive it’s on isn’t responding.");
            return;
        case workspace_list::RecentTarget::Unreachable:
            dialog::show_warning_alert(quoted_name(request.folder) +
                                       " can’t be reached. It may be on a drive or network share that isn’t "
                                       "connected.");
            return;
        case workspace_list::RecentTarget::Available:
            open_on_main(std::move(request));
            return;
    }
}

void open_on_main(PickedWorkspace request) {
    // Resolved before posting, so that the search for an existing window, the in-place event and
    // the new window all use the same form of the path.
    request.folder = workspaces::opened_as(request.folder);
    platform::post([request = std::move(request)] {
        // The account can change once more between posting and running, so the job repeats the
        // check and drops the pick silently.
        if (accounts::current() != request.account) return;
        tolvane::AppState& app = tolvane::managed::get<tolvane::AppState>();
        if (workspace_open::focus_window_on(app, request.folder)) return;
        std::optional<std::pair<std::string, bool>> focused = tolvane::focused_workspace_window(app);
        // A false flag marks an empty window, which takes the folder in place; a window that
        // already holds a workspace is left alone and a new one opens.
        if (focused && !focused->second) {
            platform::emit_to(focused->first, "open-workspace-in-place", nlohmann::json(request.folder));
            return;
        }
        if (tolvane::Status opened = workspace_open::open_project_window(app, request.folder); !opened)
            logging::warn(PICKS_LOG_TARGET, "menu: failed to open the workspace: " + opened.error());
    });
}

}  // namespace menu::picks
