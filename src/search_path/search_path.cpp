// The search path's default until the agent runtime component is built.
#include "search_path/search_path.h"

#include "logging/logging.h"

namespace search_path {

tolvane::Hook<void()> prepare{[] {
    logging::debug("tolvane_desktop_lib::search_path",
                   "search path: not built yet; the login shell's PATH is not read");
}};

}  // namespace search_path
