// The process-wide launch claim.
#include "launch_claim/launch_claim.h"

#include <atomic>
#include <nlohmann/json.hpp>

#include "commands/commands.h"

namespace launch_claim {
namespace {

// False when the process starts; set once and never cleared.
std::atomic<bool> LAUNCH_CLAIMED{false};

}  // namespace

bool claim_app_launch() { return !LAUNCH_CLAIMED.exchange(true); }

void register_commands(tolvane::Commands& commands) {
    commands.add("claim_app_launch",
                 [](tolvane::Invocation&) -> tolvane::CommandResult { return nlohmann::json(claim_app_launch()); });
}

}  // namespace launch_claim
