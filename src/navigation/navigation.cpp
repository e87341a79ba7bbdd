// The navigation guard and open_url.
#include "navigation/navigation.h"

#include "lib/commands.h"

namespace navigation {

bool guard_navigation(const std::string&) { return false; }

tolvane::Status open_url(const std::string&) { return tolvane::fail("Failed to open URL: not built yet"); }

void register_commands(tolvane::Commands&) {}

}  // namespace navigation
