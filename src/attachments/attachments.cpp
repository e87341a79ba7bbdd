// The attachment sweep's default until attachments are built.
#include "attachments/attachments.h"

#include "logging/logging.h"

namespace attachments {

tolvane::Hook<void(const std::filesystem::path&, std::chrono::system_clock::time_point)> sweep_pending{
    [](const std::filesystem::path&, std::chrono::system_clock::time_point) {
        logging::debug("tolvane_desktop_lib::attachments", "attachments: not built yet; nothing is swept");
    }};

}  // namespace attachments
