// The lifecycle commands of sessions: create_session, cancel_create_session,
// ensure_session_active, discard_session.
#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "lib/app_state.h"
#include "lib/error_origin.h"
#include "sessions/create.h"
#include "sessions/ensure.h"
#include "sessions/leave.h"
#include "sessions/register.h"

namespace sessions::detail {

// Binds four command names to the session functions that do the work. Each handler reads its
// arguments from the invocation, calls its function with the app state, and answers with JSON on
// success or with the error text as a JSON string. The handlers capture nothing, so what lasts
// between calls lives in the app state or on disk.
void register_lifecycle_commands(tolvane::Commands& commands) {
    using tolvane::CommandResult;
    using tolvane::Invocation;
    commands.add("create_session", [](Invocation& inv) -> CommandResult {
        const auto name = inv.optional<std::string>("name");
        auto created = create_session_for_label(inv.state<tolvane::AppState>(), inv.window(), name, std::nullopt);
        // The origin tag is added here because `create_session_for_label` is called directly; the
        // text then names the command it came from.
        if (!created) return tolvane::Err{nlohmann::json(error_origin::tag("sessions::create_session", created.error()))};
        return to_json(*created);
    });
    commands.add("cancel_create_session", [](Invocation& inv) -> CommandResult {
        const auto path = inv.required<std::string>("path");
        auto cancelled = cancel_create_session(inv.state<tolvane::AppState>(), path);
        if (!cancelled) return tolvane::Err{nlohmann::json(cancelled.error())};
        // Success carries no value, so the answer is JSON null.
        return nlohmann::ordered_json(nullptr);
    });
    commands.add("ensure_session_active", [](Invocation& inv) -> CommandResult {
        auto ensured = ensure_session_active(inv.state<tolvane::AppState>(), inv.window());
        // The body tagged its own failures.
        if (!ensured) return tolvane::Err{nlohmann::json(ensured.error())};
        return to_json(*ensured);
    });
    commands.add("discard_session", [](Invocation& inv) -> CommandResult {
        const auto session_id = inv.required<std::string>("sessionId");
        auto context = discard_session(inv.state<tolvane::AppState>(), inv.window(), session_id);
        // An error doesn't prove that nothing happened: when leaving the window fails, the git
        // steps have already run.
        if (!context) return tolvane::Err{nlohmann::json(context.error())};
        return to_json(*context);
    });
}

}  // namespace sessions::detail
