// The history commands of checkpoints.
#include "checkpoint/commands.h"
#include "lib/commands.h"

namespace checkpoint {

void register_history_commands(tolvane::Commands&) {}

}  // namespace checkpoint
