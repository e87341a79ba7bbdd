// The UI commands of resource cache.
#pragma once

namespace tolvane {
class Commands;
}

namespace resource_cache {

void register_commands(tolvane::Commands& commands);

}  // namespace resource_cache
