// Deep links: passing a session's link on to the window that holds the session, or to the window
// of the folder in which the session was saved.
#include <algorithm>
#include <exception>
#include <set>

#include "lib/app_state.h"
#include "lib/managed.h"
#include "links/links.h"
#include "logging/logging.h"
#include "tasks/tasks.h"
#include "workspace_list/classify.h"
#include "workspace_list/workspace_list.h"
#include "workspace_open/workspace_open.h"
#include "workspaces/record.h"
#include "workspaces/workspaces.h"

namespace links {
namespace {

constexpr std::string_view PASS_TARGET = "tolvane_desktop_lib::links";
constexpr std::string_view OPEN_FAILED = "[links] could not open the workspace of the session: ";

bool holds(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A folder whose status cannot be read, or that lies on a volume that is not mounted, cannot be
// opened now: its window would show nothing.
bool out_of_reach(const std::string& folder) {
    const workspace_list::RecentTarget target = workspace_list::classify_recent_target(folder);
    return target == workspace_list::RecentTarget::Inaccessible || target == workspace_list::RecentTarget::Unreachable;
}

void open_and_deliver(tolvane::AppState& app, const std::string& folder, const std::string& link) {
    if (tolvane::Status opened = workspace_open::open_project_window(app, folder); !opened) {
        logging::warn(PASS_TARGET, std::string(OPEN_FAILED) + opened.error());
        return;
    }
    std::optional<std::string> label = workspace_open::focus_window_on(app, folder);
    if (!label) {
        logging::warn(PASS_TARGET, "[links] the workspace of the session has no window");
        return;
    }
    deliver(app, *label, link);
}

}  // namespace

SessionOwners sessions_by_window(tolvane::AppState& app) {
    return app.windows.with([](const auto& windows) {
        SessionOwners owners;
        for (const auto& [label, state] : windows) {
            std::vector<std::string> ids;
            for (const auto& session : state.sessions) ids.push_back(session.id);
            owners.emplace_back(label, std::move(ids));
        }
        return owners;
    });
}

SessionOwners sessions_by_saved_folder(tolvane::AppState& app) {
    const std::set<std::string> retired = app.retired_sessions.with([](const auto& ids) { return ids; });
    SessionOwners owners;
    for (const workspace_list::Entry& entry : workspace_list::load()) {
        const std::string folder = entry.path.string();
        std::optional<workspaces::WorkspaceFile> record = workspaces::load(folder);
        if (!record) continue;
        std::vector<std::string> ids;
        for (const auto& session : record->state.sessions)
            if (!retired.contains(session.id)) ids.push_back(session.id);
        owners.emplace_back(folder, std::move(ids));
    }
    return owners;
}

// The job finds the application state again when it runs: it may run after the loop that posted it.
void pass_to_folder(tolvane::AppState&, const std::string& folder, const std::string& link) {
    try {
        tasks::post_main([folder, link] {
            if (tolvane::AppState* app = tolvane::managed::try_get<tolvane::AppState>())
                open_and_deliver(*app, folder, link);
        });
    } catch (const std::exception& e) {
        logging::warn(PASS_TARGET, std::string(OPEN_FAILED) + e.what());
    }
}

bool pass_link_to_session(tolvane::AppState& app, const std::string& calling_window, const std::string& session_id,
                          const std::string& link) {
    // 1. Only an accepted link goes anywhere.
    auto url = parse_url(link);
    if (!url || !is_tolvane_link(*url)) return false;

    // 2. Another window that holds the session takes the link as sent.
    for (const auto& [label, ids] : sessions_by_window(app)) {
        if (label == calling_window || !holds(ids, session_id)) continue;
        deliver(app, label, link);
        return true;
    }

    // 3. Else the first listed folder that saved the session decides.
    for (const auto& [folder, ids] : sessions_by_saved_folder(app)) {
        if (!holds(ids, session_id)) continue;
        if (out_of_reach(folder)) return false;
        const std::string canonical = workspaces::opened_as(folder);
        if (workspaces::folder_of(app.windows, calling_window) == canonical) return false;
        pass_to_folder(app, canonical, link);
        return true;
    }

    // 4. Nobody holds it.
    return false;
}

}  // namespace links
