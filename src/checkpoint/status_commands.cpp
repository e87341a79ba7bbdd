// The status commands of checkpoints.
#include "checkpoint/commands.h"
#include "lib/commands.h"

namespace checkpoint {

void register_status_commands(tolvane::Commands&) {}

}  // namespace checkpoint
