// The referenced-folder commands.
#include "references/commands.h"

#include "lib/commands.h"

namespace references {

void register_commands(tolvane::Commands&) {}

}  // namespace references
