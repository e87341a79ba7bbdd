// The command `ensure_harness`: argument parsing around the reconciler.
#include "requirements/requirements.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "commands/commands.h"

namespace requirements {

// Maps the command's arguments to one ReconcileRequest and passes the reconciler's outcome back.
// The registered handler unpacks the call and runs ensure_harness, which folds the two flags into
// a single mode, then turns the result into JSON.
tolvane::Result<bool> ensure_harness(const std::string& tool, platform::Channel on_event, bool update_only,
                                     bool repair, bool started) {
    runtime::ReconcileRequest request;
    request.tool = tool;
    request.kind = "harness";
    // The channel now belongs to the request, so on_event must not be used below this move.
    request.on_event = std::move(on_event);
    // `updateOnly` wins when both are set.
    request.mode = update_only ? runtime::ReconcileMode::update_only
                   : repair    ? runtime::ReconcileMode::repair
                               : runtime::ReconcileMode::normal;
    request.started = started;
    return runtime::reconcile(request);
}

void register_commands(tolvane::Commands& commands) {
    commands.add("ensure_harness", [](tolvane::Invocation& call) -> tolvane::CommandResult {
        const auto tool = call.required<std::string>("tool");
        auto on_event = call.channel("onEvent");
        const bool update_only = call.optional<bool>("updateOnly").value_or(false);
        const bool repair = call.optional<bool>("repair").value_or(false);
        const bool started = call.optional<bool>("started").value_or(false);
        auto ensured = ensure_harness(tool, std::move(on_event), update_only, repair, started);
        // Tests whether the reconcile failed, not the boolean it gave: a successful result holding
        // false passes here and is answered as JSON false.
        if (!ensured) return tolvane::Err{nlohmann::json(ensured.error())};
        return nlohmann::ordered_json(*ensured);
    });
}

}  // namespace requirements
