// Bringing a window to the front and cycling the workspace windows.
#include "window_cycle/window_cycle.h"

#include "lib/commands.h"
#include "platform/windows.h"

namespace window_cycle {

tolvane::Status bring_to_front(const std::string& label) { return platform::focus(label); }

tolvane::Status focus_adjacent_workspace_window(tolvane::AppState&, const std::string&, bool) { return {}; }

void register_commands(tolvane::Commands&) {}

}  // namespace window_cycle
