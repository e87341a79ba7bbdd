// The Drive offline-status command.
#include "drive_offline/commands.h"

#include "lib/commands.h"

namespace drive_offline {

void register_commands(tolvane::Commands&) {}

}  // namespace drive_offline
