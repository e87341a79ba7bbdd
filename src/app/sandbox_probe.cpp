// The command `probe_sandbox_isolation`.
#include "app/sandbox_probe.h"

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "sidecar/send.h"

namespace tolvane::sandbox_probe {

nlohmann::json status_command(const std::string& label) {
    nlohmann::json line = nlohmann::json::object();
    line["cmd"] = "sandbox_status";
    line["id"] = label + "__sandbox_status";
    return line;
}

Status probe_sandbox_isolation(const std::string& label) {
    // No provider program: the detection runs in the sidecar's own agent framework.
    return sidecar::send_commands({status_command(label)});
}

void register_commands(Commands& commands) {
    commands.add("probe_sandbox_isolation", [](Invocation& inv) -> CommandResult {
        auto sent = probe_sandbox_isolation(inv.window());
        if (!sent) return Err{nlohmann::json(sent.error())};
        return nlohmann::ordered_json(nullptr);
    });
}

}  // namespace tolvane::sandbox_probe
