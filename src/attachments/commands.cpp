// The attachment commands of the UI.
#include "attachments/commands.h"

#include "lib/commands.h"

namespace attachments::commands {

void register_commands(tolvane::Commands&) {}

}  // namespace attachments::commands
