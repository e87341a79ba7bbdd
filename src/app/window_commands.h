// The workspace-window commands and the one registration of every window component's commands.
//
// Thread-safety: called once, before the loop runs.
#pragma once

namespace tolvane {

class Commands;

// create_window, get_window_init, open_onboarding_window, and the commands of the window
// components (open_url, open_settings, open_whats_new, focus_adjacent_workspace_window).
void register_window_commands(Commands& commands);

}  // namespace tolvane
