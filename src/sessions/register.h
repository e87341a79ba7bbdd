// Folder-internal: the session commands are registered by area, each in the file that holds its
// commands; `sessions::register_commands` calls them all.
#pragma once

namespace tolvane {
class Commands;
}

namespace sessions::detail {

// create_session, cancel_create_session, ensure_session_active, discard_session
void register_lifecycle_commands(tolvane::Commands& commands);
// save_session
void register_save_commands(tolvane::Commands& commands);
// pull_main_into_session, apply_conflict_resolution
void register_pull_commands(tolvane::Commands& commands);
// session_divergence, session_merge_preview, session_drafts_merge_preview, get_home_commit_files,
// get_home_commit_file_diff
void register_preview_commands(tolvane::Commands& commands);

}  // namespace sessions::detail
