// The folder-import commands of the UI.
#include "workspace_import/commands.h"

#include "lib/commands.h"

namespace workspace_import {

void register_commands(tolvane::Commands&) {}

}  // namespace workspace_import
