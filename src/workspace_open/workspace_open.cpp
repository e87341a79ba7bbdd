// Putting a folder into a window: raise the window that shows it, or build one.
#include "workspace_open/workspace_open.h"

#include "dialog/dialog.h"
#include "lib/app_state.h"
#include "lib/error_origin.h"
#include "lib/uuid.h"
#include "logging/logging.h"
#include "persistence/load.h"
#include "persistence/persistence.h"
#include "platform/windows.h"
#include "window_cycle/window_cycle.h"
#include "workspace_windows/workspace_windows.h"
#include "workspaces/workspaces.h"

namespace workspace_open {
namespace {

// Turns a folder path into a window that shows it, preferring one that is already open. A request
// from the UI is first checked as text, then classified on disk, then reduced to its canonical
// spelling; only after that is the window map searched. The search and the raise are shared by
// both public entry points, but only the opening path goes on to build a window and save the list.
// Windows are matched by plain string equality, so the canonical step must come before the search.
constexpr std::string_view WORKSPACE_OPEN_TARGET = "tolvane_desktop_lib::workspace_open";

// The label of the first window (map order) other than `skip` whose workspace folder is exactly
// `folder`. Holds the map's lock only while it looks.
std::optional<std::string> workspace_open_window_showing(tolvane::AppState& app, const std::string& folder,
                                                         const std::optional<std::string>& skip) {
    // The label is copied into the return value before this guard is destroyed, so callers can use
    // it after the lock is released.
    auto windows = app.windows.lock();
    for (const auto& [label, state] : *windows) {
        if (skip && label == *skip) continue;
        // Exact text comparison: a window holding "/a/b" is not found for "/a/b/". A window
        // without a folder never matches.
        if (state.workspace_folder && state.workspace_folder->string() == folder) return label;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> focus_window_on(tolvane::AppState& app, const std::string& folder,
                                           const std::optional<std::string>& skip) {
    std::optional<std::string> label = workspace_open_window_showing(app, folder, skip);
    // The lock is already released here, so the window may have closed since the search. Answering
    // none then lets open_project_window build a new one.
    if (!label || !platform::window_exists(*label)) return std::nullopt;
    // A failed raise still returns the label; answering none would make open_project_window build
    // a second window on the same folder.
    if (auto raised = window_cycle::bring_to_front(*label); !raised)
        logging::warn(WORKSPACE_OPEN_TARGET, "workspace: could not focus the window on the folder: " + raised.error());
    return label;
}

tolvane::Status open_project_window(tolvane::AppState& app, const std::string& folder) {
    if (focus_window_on(app, folder)) return {};
    // "main" is reused whenever no such window exists, even if other windows are open; the uuid
    // keeps further labels distinct.
    const std::string label = platform::window_exists("main") ? "window-" + tolvane::uuid_v4() : std::string("main");
    const project_records::PersistedWindow window = persistence::persisted_window_for(app, label, folder);
    if (auto created = tolvane::create_app_window(app, window); !created) return created;
    persistence::save_windows();
    return {};
}

std::optional<std::string> unopenable_message(workspace_list::RecentTarget verdict, const std::string& folder) {
    const std::string name = dialog::workspace_name(folder);
    std::string text;
    switch (verdict) {
        case workspace_list::RecentTarget::Available: return std::nullopt;
        case workspace_list::RecentTarget::Missing:
            text = "“" + name + "” can’t be found. It may have been moved, renamed, or deleted.";
            break;
        case workspace_list::RecentTarget::Inaccessible:
            text = "“" + name +
                   "” can’t be opened right now. Tolvane may not have permission to access it, or the drive "
                   "it’s on isn’t responding.";
            break;
        case workspace_list::RecentTarget::Unreachable:
            text = "“" + name +
                   "” can’t be reached. It may be on a drive or network share that isn’t connected.";
            break;
    }
    return std::string(error_origin::USER_MESSAGE_MARKER) + text;
}

bool usable_folder_text(const std::string& folder) {
    // Empty text is refused too, since an empty path is not absolute; "docs" fails and
    // "/home/docs" passes.
    return folder.find('\0') == std::string::npos && std::filesystem::path(folder).is_absolute();
}

tolvane::Status open_project(const std::string& folder, const std::optional<quickstart::QuickstartOpen>& quickstart,
                             tolvane::AppState& app) {
    // 1. and 2. A folder that cannot be opened: the user is told why, nothing else happens.
    const workspace_list::RecentTarget verdict = usable_folder_text(folder)
                                                     ? workspace_list::classify_recent_target(std::filesystem::path(folder))
                                                     : workspace_list::RecentTarget::Missing;
    // Only Available yields no message, so every other verdict stops here, before any window is
    // searched for or built.
    if (auto message = unopenable_message(verdict, folder))
        return tolvane::fail(std::move(*message));
    // 3. Its canonical spelling, the one windows hold.
    if (auto opened = open_project_window(app, workspaces::opened_as(folder)); !opened) return opened;
    // 4.
    if (quickstart) quickstart::report_open(*quickstart);
    return {};
}

bool focus_open_workspace(tolvane::AppState& app, const std::string& folder, const std::string& caller) {
    if (!usable_folder_text(folder)) return false;
    // Passing the caller as the skipped label keeps a window from finding itself. True means
    // another window was found, even if raising it failed.
    return focus_window_on(app, workspaces::opened_as(folder), caller).has_value();
}

}  // namespace workspace_open
