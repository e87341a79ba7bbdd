// The server commands of the model sources.
#include "lib/commands.h"
#include "tolvane_model/commands.h"

namespace tolvane_model {

void register_server_commands(tolvane::Commands&) {}

}  // namespace tolvane_model
