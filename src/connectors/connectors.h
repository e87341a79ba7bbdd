// Connectors: the core's side of asking the sidecar to read a provider's connectors (the MCP
// servers it can use in a folder) and to reconnect one MCP server. Both commands only build and
// write command lines and return; the sidecar's findings reach the windows later as event lines
// (`connectors_read`, `connectors_changed`, `supported_commands`, `mcp_auth`).
//
// Thread-safety: the pure builders may be called from anywhere; the two senders block on the
// sidecar slot and on install stamps, so they run on pool threads.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ground/result.h"

namespace tolvane {
class Commands;
}

namespace connectors {

// The providers whose connectors can be read, in their default order.
inline constexpr std::string_view PROVIDERS[] = {"tolvane", "claude", "openai", "gemini", "mistral"};

// The `request` argument of `reconnect_mcp_server`.
struct ServerRequest {
    std::string provider;
    std::string server_name;
    std::optional<std::string> working_dir;
};

// Reads `{"provider","serverName","workingDir"?}`; other keys are ignored. Errors name the
// missing or mistyped key ("missing field `provider`", "invalid type: ...").
tolvane::Result<ServerRequest> server_request_from(const nlohmann::json& value);

// The id as one of the fixed provider names, or "Unknown provider: <id>".
tolvane::Result<std::string> known_provider(const std::string& provider);
// Each given id checked in order (the first unknown one fails); all five when none are given.
tolvane::Result<std::vector<std::string>> refresh_targets(const std::optional<std::vector<std::string>>& providers);

// `{"cmd":"connectors_refresh","id":"<label>__connectors_<provider>","maxAgeMs","provider","workspaceDir"}`.
nlohmann::json refresh_command(const std::string& label, const std::string& provider, const std::string& folder,
                               std::uint64_t max_age_ms);
// `{"cmd":"mcp_reconnect","id":"<label>__mcp_auth_<provider>","provider","serverName","workingDir"}`.
nlohmann::json reconnect_command(const std::string& label, const std::string& provider, const std::string& folder,
                                 const std::string& server_name);

// Writes one `connectors_refresh` line per target for `workspace_dir` when it names a folder, else
// for the window's workspace folder. A provider whose CLI cannot be found still gets its line,
// only without a `set_bin`.
tolvane::Status refresh_connectors(const std::string& label, const std::optional<std::string>& workspace_dir,
                                   const std::optional<std::vector<std::string>>& providers,
                                   std::uint64_t max_age_ms);

// Writes the `mcp_reconnect` line; a blank server name ("No connector named") or a provider whose
// CLI cannot be found fails with nothing written.
tolvane::Status reconnect_mcp_server(const std::string& label, const ServerRequest& request);

// Registers `refresh_connectors` and `reconnect_mcp_server`.
void register_commands(tolvane::Commands& commands);

}  // namespace connectors
