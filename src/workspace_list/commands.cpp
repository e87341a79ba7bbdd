// The workspace list's commands.
#include "workspace_list/commands.h"

#include "lib/commands.h"

namespace workspace_list {

void register_commands(tolvane::Commands&) {}

}  // namespace workspace_list
