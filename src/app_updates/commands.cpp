// The update commands of the UI.
#include "app_updates/commands.h"

#include <nlohmann/json.hpp>

#include "app_updates/policy.h"
#include "app_updates/update_check.h"
#include "app_updates/versions.h"
#include "commands/commands.h"

namespace app_updates {

// Connects the UI's call to the policy lookup. The handler passes the channel text on unparsed,
// since fetch_floor itself refuses unknown names, and the running macOS version is read afresh on
// each call.
void register_commands(tolvane::Commands& commands) {
    commands.add("fetch_update_policy", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        const auto channel = inv.required<std::string>("channel");
        auto policy = fetch_floor(channel, running_macos_version());
        if (!policy) return tolvane::Err{nlohmann::json(policy.error().text())};
        return to_json(*policy);
    });
    register_update_commands(commands);
}

}  // namespace app_updates
