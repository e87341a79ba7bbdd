// The self-hosted commands of the model sources.
#include "lib/commands.h"
#include "tolvane_model/commands.h"

namespace tolvane_model {

void register_self_hosted_commands(tolvane::Commands&) {}

}  // namespace tolvane_model
