// The restore commands of checkpoints.
#include "checkpoint/commands.h"
#include "lib/commands.h"

namespace checkpoint {

void register_restore_commands(tolvane::Commands&) {}

}  // namespace checkpoint
