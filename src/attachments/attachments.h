// Chat attachments: the sweep of attachments staged but never sent. Only the operation start-up
// calls is declared so far, as a hook with an honest default.
//
// Thread-safety: the hook may be called and set from any thread.
#pragma once

#include <chrono>
#include <filesystem>

#include "lib/hook.h"

namespace attachments {

// In every conversation's attachments folder of every workspace under `workspaces_root`,
// discards each pending attachment whose recorded time is earlier than `cutoff`; entries without
// a time stay; folders that cannot be read are skipped silently.
// Default: discards nothing and says so at debug level.
extern tolvane::Hook<void(const std::filesystem::path& workspaces_root,
                          std::chrono::system_clock::time_point cutoff)>
    sweep_pending;

}  // namespace attachments
