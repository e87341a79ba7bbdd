// Save recording's default until the activity files component fills it.
#include "activity_capture/record_save.h"

#include "logging/logging.h"

namespace activity_capture {

tolvane::Hook<void(const std::filesystem::path&, const std::string&, const std::string&, const std::string&,
                   const SaveContext&)>
    spawn_record_save{[](const std::filesystem::path&, const std::string&, const std::string&,
                         const std::string& published, const SaveContext&) {
        logging::info("tolvane_desktop_lib::activity_capture",
                      "[activity-capture] Save recording is not built yet; Save " + published + " was not recorded");
    }};

}  // namespace activity_capture
