// Sending command lines to the sidecar, starting one when none runs.
#include "sidecar/send.h"

#include <nlohmann/json.hpp>

namespace sidecar {

tolvane::Status send_with_provider_bins(const std::vector<std::pair<std::string, std::string>>&,
                                        const std::vector<nlohmann::json>&) {
    return tolvane::fail("Failed to start Node.js sidecar: the sidecar process is not built yet");
}

tolvane::Status send_commands(const std::vector<nlohmann::json>& commands) {
    return send_with_provider_bins({}, commands);
}

tolvane::Result<std::string> resolve_provider_bin(const std::string& provider) {
    return tolvane::fail("resolve " + provider + " task failed: the sidecar process is not built yet");
}

}  // namespace sidecar
