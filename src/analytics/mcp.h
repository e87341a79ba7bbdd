// MCP tool calls that the sidecar reports: each becomes a "$mcp_tool_call" analytics event.
//
// Thread-safety: may be called from any thread (the sidecar's reader calls it).
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace analytics::mcp {

// Submits a capture of "$mcp_tool_call" with a copy of the line's `properties` object, unchanged.
// A line without a `properties` object is logged as a warning and sends nothing.
void on_tool_call(const nlohmann::json& line);

}  // namespace analytics::mcp
