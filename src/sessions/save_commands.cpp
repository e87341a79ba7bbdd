// The save commands of sessions.
#include "lib/commands.h"
#include "sessions/register.h"

namespace sessions::detail {

void register_save_commands(tolvane::Commands& /*commands*/) {}

}  // namespace sessions::detail
