// Deep links' defaults until they are built.
#include "links/links.h"

#include "logging/logging.h"

namespace links {
namespace {
constexpr std::string_view TARGET = "tolvane_desktop_lib::links";
}

tolvane::Hook<void()> start{[] {
    logging::debug(TARGET, "[links] not built yet; arriving links are logged and dropped");
}};

tolvane::Hook<void(const std::string&)> forget_window{[](const std::string& label) {
    logging::debug(TARGET, "[links] not built yet; no waiting links to drop for " + label);
}};

}  // namespace links
