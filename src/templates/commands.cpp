#include "templates/commands.h"

#include "lib/commands.h"

namespace templates {

void register_commands(tolvane::Commands&) {}

}  // namespace templates
