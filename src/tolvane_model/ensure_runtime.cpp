// The command `ensure_tolvane_runtime`: the local model server through the reconciler.
#include "tolvane_model/ensure_runtime.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "commands/commands.h"
#include "runtime/reconcile.h"

namespace tolvane_model {

tolvane::Result<bool> ensure_tolvane_runtime(platform::Channel on_event) {
    runtime::ReconcileRequest request;
    request.tool = LOCAL_SERVER_TOOL;
    request.kind = "runtime";
    request.on_event = std::move(on_event);
    request.mode = runtime::ReconcileMode::normal;
    request.started = false;
    return runtime::reconcile(request);
}

void register_ensure_commands(tolvane::Commands& commands) {
    commands.add("ensure_tolvane_runtime", [](tolvane::Invocation& call) -> tolvane::CommandResult {
        auto ensured = ensure_tolvane_runtime(call.channel("onEvent"));
        // This asks whether there is a result at all, not what it says: an ensured value of false
        // passes the test and reaches the UI as JSON false, while an error text takes the Err
        // branch. Testing the value here would turn "nothing was installed" into a failure.
        if (!ensured) return tolvane::Err{nlohmann::json(ensured.error())};
        return nlohmann::ordered_json(*ensured);
    });
}

}  // namespace tolvane_model
