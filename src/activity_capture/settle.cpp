// Settling's default until it is built.
#include "activity_capture/settle.h"

#include "logging/logging.h"

namespace activity_capture::settle {

tolvane::Hook<void(const std::string&)> spawn{[](const std::string& folder) {
    logging::debug("tolvane_desktop_lib::activity_capture",
                   "[activity-capture] settling is not built yet; nothing settled for " +
                       logging::outside_value(folder));
}};

}  // namespace activity_capture::settle
