// The what's-new window.
#include "whats_new_window/whats_new_window.h"

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "settings_window/auxiliary_window.h"

namespace whats_new_window {

// Hands the window's label, page, title and sizes to the shared auxiliary-window helper and gives
// the UI a command for it. The command reads no arguments and answers null, as the opening call
// returns nothing.
void open_whats_new_window() {
    settings_window::open_auxiliary_window(
        settings_window::AuxiliaryWindow{"whats-new", "whats-new.html", "What's New", 760, 560, 560, 420});
}

void register_commands(tolvane::Commands& commands) {
    commands.add("open_whats_new", [](tolvane::Invocation&) -> tolvane::CommandResult {
        open_whats_new_window();
        return nlohmann::ordered_json(nullptr);
    });
}

}  // namespace whats_new_window
