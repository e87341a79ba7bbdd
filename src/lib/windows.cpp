// Workspace windows.
#include "lib/windows.h"

#include "lib/app_state.h"
#include "lib/uuid.h"
#include "persistence/persisted_window.h"

namespace tolvane {

// Answers the window calls with fixed results that ignore their arguments: creating a window
// reports a failure, opening an empty one does nothing, and no focused workspace window is ever
// named.
double workspace_min_width(double) { return WORKSPACE_MIN_WIDTH; }

Status create_app_window(AppState&, const persistence::PersistedWindow&) { return fail("not built yet"); }

void open_empty_window(AppState&) {}

std::string window_title(const std::optional<std::filesystem::path>&) { return "Getting Started — Tolvane Desktop"; }

std::optional<std::pair<std::string, bool>> focused_workspace_window(AppState&) { return std::nullopt; }

std::string new_window_label() { return "window-"; }

}  // namespace tolvane
