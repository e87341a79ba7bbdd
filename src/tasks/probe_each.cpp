// The bounded parallel probe's one non-template part: reporting a probe that failed.
#include "tasks/probe_each.h"

#include "logging/logging.h"

namespace tasks::probe_detail {

// The path is a folder's name on disk and the error may quote it: both shown as safe values.
void note_probe_failure(const std::string& path, std::string_view what) {
    logging::warn("tolvane_desktop_lib::workspace_restore",
                  "folder probe of " + logging::outside_value(path) + " failed: " + logging::outside_value(what));
}

}  // namespace tasks::probe_detail
