/*
 * Registers `active_installs`, which copies the running installs out of the managed
 * InstallRegistry and builds the JSON array after the registry's lock has been released.
 */
#include "installs/commands.h"

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "installs/registry.h"

namespace installs {

void register_commands(tolvane::Commands& commands) {
    commands.add("active_installs", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const ActiveInstall& record : inv.state<InstallRegistry>().active_installs())
            list.push_back(record.to_json());
        return list;
    });
}

}  // namespace installs
