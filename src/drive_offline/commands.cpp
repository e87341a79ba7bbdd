// The Drive offline-status command.
#include "drive_offline/commands.h"

#include <nlohmann/json.hpp>
#include <string>

#include "commands/commands.h"
#include "drive_offline/drive_offline.h"

namespace drive_offline {
namespace {

// Asynchronous in the command table, so the dispatcher already runs this on a pool thread, where
// a database the client holds locked may wait out its busy timeout.
tolvane::CommandResult drive_offline_status_command(tolvane::Invocation& inv) {
    const auto folder = inv.required<std::string>("folder");
    return nlohmann::ordered_json(std::string(status_json_text(status_of(folder))));
}

}  // namespace

void register_commands(tolvane::Commands& commands) {
    commands.add("drive_offline_status", drive_offline_status_command);
}

}  // namespace drive_offline
