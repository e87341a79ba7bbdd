// The what's-new window.
#include "whats_new_window/whats_new_window.h"

#include "lib/commands.h"

namespace whats_new_window {

void open_whats_new_window() {}

void register_commands(tolvane::Commands&) {}

}  // namespace whats_new_window
