// The search path's default until the agent runtime component is built.
#include "search_path/search_path.h"

#include <cstdlib>

#include "logging/logging.h"

namespace search_path {

tolvane::Hook<void()> prepare{[] {
    logging::debug("tolvane_desktop_lib::search_path",
                   "search path: not built yet; the login shell's PATH is not read");
}};

tolvane::Hook<tolvane::Result<std::string>()> expanded_path_off_runtime{[]() -> tolvane::Result<std::string> {
    const char* own = std::getenv("PATH");
    return std::string(own ? own : "");
}};

}  // namespace search_path
