// The three synchronous commands of crash reports and launch facts. Kept apart from the rest of
// the module so that code using only the client does not pull in the command table.
#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "observability/observability.h"

namespace observability {

void register_commands(tolvane::Commands& commands) {
    commands.add("observability_attributes",
                 [](tolvane::Invocation&) -> tolvane::CommandResult { return attributes_json(); });
    commands.add("sentry_set_user", [](tolvane::Invocation& inv) -> tolvane::CommandResult {
        auto id = inv.optional<std::string>("id");
        auto email = inv.optional<std::string>("email");
        sentry_set_user(std::move(id), std::move(email));
        return nlohmann::json(nullptr);
    });
    commands.add("show_logs", [](tolvane::Invocation&) -> tolvane::CommandResult {
        show_logs();
        return nlohmann::json(nullptr);
    });
}

}  // namespace observability
