/*
 * Turns a reported tool call into an ordinary capture, which takes the same path as other events,
 * including the wait before the start.
 */
#include "analytics/mcp.h"

#include "analytics/analytics.h"
#include "logging/logging.h"

namespace analytics::mcp {

void on_tool_call(const nlohmann::json& line) {
    const auto properties = line.is_object() ? line.find("properties") : line.end();
    if (!line.is_object() || properties == line.end() || !properties->is_object()) {
        logging::warn("tolvane_desktop_lib::analytics",
                      "[analytics] an mcp_tool_call line without properties");
        return;
    }
    // Other fields of the line are not forwarded.
    submit(command::Capture{"$mcp_tool_call", *properties});
}

}  // namespace analytics::mcp
