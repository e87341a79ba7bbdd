// The preview commands of sessions.
#include "lib/commands.h"
#include "sessions/register.h"

namespace sessions::detail {

void register_preview_commands(tolvane::Commands& /*commands*/) {}

}  // namespace sessions::detail
