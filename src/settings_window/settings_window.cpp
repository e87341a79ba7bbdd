// The settings window.
#include "settings_window/settings_window.h"

#include "lib/commands.h"

namespace settings_window {

void open_settings_window() {}

void register_commands(tolvane::Commands&) {}

}  // namespace settings_window
