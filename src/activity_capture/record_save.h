// Recording a Save into the folder's activity history: the entry point the Save command calls
// after a Save that published a merge commit, when the account's feature flags hold
// "desktop-activity-capture". Only the seam is declared so far; the activity files component
// fills it.
//
// Thread-safety: the hook may be called and set from any thread; a real body queues the work and
// returns at once.
#pragma once

#include <filesystem>
#include <string>

#include "activity_capture/save_context.h"
#include "lib/hook.h"

namespace activity_capture {

// Queues the Save of `folder` (its private repository `gitdir`) from `base` to the merge commit
// `published` behind earlier Saves of the workspace and records its entries in the background.
// Default: records nothing (no file, commit or event) and says so at info level: "[activity-capture]
// Save recording is not built yet; Save <published> was not recorded".
extern tolvane::Hook<void(const std::filesystem::path& gitdir, const std::string& folder, const std::string& base,
                          const std::string& published, const SaveContext& context)>
    spawn_record_save;

}  // namespace activity_capture
