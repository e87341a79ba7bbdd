// The bounded parallel probe's one non-template part: reporting a probe that failed.
#include "workspace_restore/probe.h"

#include "logging/logging.h"

namespace workspace_restore::probe_detail {

void note_probe_failure(const std::string& path, std::string_view what) {
    logging::warn("tolvane_desktop_lib::workspace_restore",
                  "folder probe of " + path + " failed: " + std::string(what));
}

}  // namespace workspace_restore::probe_detail
