// The window commands: create_window, get_window_init, open_onboarding_window.
#include "lib/commands.h"
#include "lib/windows.h"

namespace tolvane {

void register_window_commands(Commands&) {}

}  // namespace tolvane
