// The write-access cache's default until the file system commands are built.
#include "filesystem/filesystem.h"

#include "logging/logging.h"

namespace filesystem {

tolvane::Hook<void(const std::string&)> mark_home_writability_stale{[](const std::string& label) {
    logging::debug("tolvane_desktop_lib::filesystem",
                   "filesystem: not built yet; no write-access scan to mark stale for " + label);
}};

}  // namespace filesystem
