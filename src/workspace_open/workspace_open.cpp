// Putting a folder into a window: raise the window that shows it, or build one.
#include "workspace_open/workspace_open.h"

#include "lib/app_state.h"
#include "lib/uuid.h"
#include "lib/windows.h"
#include "logging/logging.h"
#include "persistence/load.h"
#include "persistence/persistence.h"
#include "platform/windows.h"
#include "window_cycle/window_cycle.h"

namespace workspace_open {
namespace {

constexpr std::string_view WORKSPACE_OPEN_TARGET = "tolvane_desktop_lib::workspace_open";

// The label of the first window (map order) other than `skip` whose workspace folder is exactly
// `folder`. Holds the map's lock only while it looks.
std::optional<std::string> workspace_open_window_showing(tolvane::AppState& app, const std::string& folder,
                                                         const std::optional<std::string>& skip) {
    auto windows = app.windows.lock();
    for (const auto& [label, state] : *windows) {
        if (skip && label == *skip) continue;
        if (state.workspace_folder && state.workspace_folder->string() == folder) return label;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> focus_window_on(tolvane::AppState& app, const std::string& folder,
                                           const std::optional<std::string>& skip) {
    std::optional<std::string> label = workspace_open_window_showing(app, folder, skip);
    if (!label || !platform::window_exists(*label)) return std::nullopt;
    if (auto raised = window_cycle::bring_to_front(*label); !raised)
        logging::warn(WORKSPACE_OPEN_TARGET, "workspace: could not focus the window on the folder: " + raised.error());
    return label;
}

tolvane::Status open_project_window(tolvane::AppState& app, const std::string& folder) {
    if (focus_window_on(app, folder)) return {};
    const std::string label = platform::window_exists("main") ? "window-" + tolvane::uuid_v4() : std::string("main");
    const persistence::PersistedWindow window = persistence::persisted_window_for(app, label, folder);
    if (auto created = tolvane::create_app_window(app, window); !created) return created;
    persistence::save_windows();
    return {};
}

}  // namespace workspace_open
