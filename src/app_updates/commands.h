// The update commands of the UI.
#pragma once

namespace tolvane {
class Commands;
}

namespace app_updates {

// Registers `fetch_update_policy` (asynchronous, argument `channel`), answering the policy or
// the update error's text; then `fetch_update` and `stage_update` (update_check.h).
void register_commands(tolvane::Commands& commands);

}  // namespace app_updates
