// The settings window.
#include "settings_window/settings_window.h"

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "settings_window/auxiliary_window.h"

namespace settings_window {

void open_settings_window() {
    // The values fill AuxiliaryWindow by position (width 720, height 600, then minimum width 560
    // and minimum height 460), so reordering that struct's fields would change this window.
    open_auxiliary_window(AuxiliaryWindow{"settings", "settings.html", "Settings", 720, 600, 560, 460});
}

void register_commands(tolvane::Commands& commands) {
    commands.add("open_settings", [](tolvane::Invocation&) -> tolvane::CommandResult {
        open_settings_window();
        return nlohmann::ordered_json(nullptr);
    });
}

}  // namespace settings_window
