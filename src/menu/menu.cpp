// The menu bar's default until it is built.
#include "menu/menu.h"

#include "logging/logging.h"

namespace menu {

// Supplies the hook's fallback body: it ignores both lists, writes one debug line and returns
// success, so a caller that stops on failure carries on without a menu bar.
tolvane::Hook<tolvane::Status(const std::vector<workspace_list::RecentProject>&,
                              const std::vector<workspace_list::RecentProject>&)>
    install{[](const std::vector<workspace_list::RecentProject>&,
               const std::vector<workspace_list::RecentProject>&) -> tolvane::Status {
        logging::debug("tolvane_desktop_lib::menu", "menu: not built yet; no menu bar is installed");
        return {};
    }};

}  // namespace menu
