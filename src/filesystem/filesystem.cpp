// The write-access cache's default until the file system commands are built.
#include "filesystem/filesystem.h"

#include "filesystem/register.h"
#include "logging/logging.h"

namespace filesystem {

tolvane::Hook<void(const std::string&)> mark_home_writability_stale{[](const std::string& label) {
    logging::debug("tolvane_desktop_lib::filesystem",
                   "filesystem: not built yet; no write-access scan to mark stale for " + label);
}};

void register_commands(tolvane::Commands& commands) {
    detail::register_tree_commands(commands);
    detail::register_search_commands(commands);
    detail::register_file_commands(commands);
    detail::register_scan_commands(commands);
}

}  // namespace filesystem
