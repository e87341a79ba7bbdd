// The save commands of sessions: `save_session`.
#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "lib/app_state.h"
#include "sessions/register.h"
#include "sessions/save.h"

namespace sessions::detail {
namespace {

// `sessionId` (text) and `deleteSession` (boolean; absent or null: false); answers the
// `ApplySessionResult`, or the Save's tagged failure text unchanged.
tolvane::CommandResult save_session_command(tolvane::Invocation& inv) {
    const auto session_id = inv.required<std::string>("sessionId");
    const bool delete_session = inv.optional<bool>("deleteSession").value_or(false);
    auto saved = save_session(inv.state<tolvane::AppState>(), inv.window(), session_id, delete_session);
    if (!saved) return tolvane::Err{nlohmann::json(saved.error())};
    return to_json(*saved);
}

}  // namespace

void register_save_commands(tolvane::Commands& commands) { commands.add("save_session", save_session_command); }

}  // namespace sessions::detail
