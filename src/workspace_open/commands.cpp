// Opening a folder in a window and moving a window to another folder: the commands.
#include "workspace_open/commands.h"

#include "lib/commands.h"

namespace workspace_open {

void register_commands(tolvane::Commands&) {}

}  // namespace workspace_open
