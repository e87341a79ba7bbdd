// The folder watchers' default until they are built.
#include "home_watcher/home_watcher.h"

#include "logging/logging.h"

namespace home_watcher {

tolvane::Hook<void(const std::string&)> release_window_watchers{[](const std::string& label) {
    logging::debug("tolvane_desktop_lib::home_watcher",
                   "home watcher: not built yet; no watcher to release for " + label);
}};

}  // namespace home_watcher
