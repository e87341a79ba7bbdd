#include "resource_cache/commands.h"

#include "lib/commands.h"

namespace resource_cache {

void register_commands(tolvane::Commands&) {}

}  // namespace resource_cache
