// The update commands of the UI.
#pragma once

namespace tolvane {
class Commands;
}

namespace app_updates {

// Registers `fetch_update_policy` (asynchronous, argument `channel`), answering the policy or
// the update error's text.
void register_commands(tolvane::Commands& commands);

}  // namespace app_updates
