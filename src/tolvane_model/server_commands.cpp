// The server commands of the model sources: whether the local server runs, and warming the
// endpoint of the effective source ahead of the first message.
#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "tolvane_model/commands.h"
#include "tolvane_model/server.h"
#include "tolvane_model/tolvane_model.h"

namespace tolvane_model {
namespace {

tolvane::CommandResult server_commands_status(tolvane::Invocation& inv) {
    auto& state = inv.state<LocalServerState>();
    return nlohmann::ordered_json(server_running(state));
}

// Success or failure alike is dropped without a log line: the send that follows reports it.
tolvane::CommandResult server_commands_warm(tolvane::Invocation&) {
    (void)ensure_local_server(effective_source());
    return nlohmann::ordered_json(nullptr);
}

}  // namespace

void register_server_commands(tolvane::Commands& commands) {
    commands.add("tolvane_server_status", server_commands_status);
    commands.add("tolvane_server_warm", server_commands_warm);
}

}  // namespace tolvane_model
