// The checkpoint commands, registered by the file that holds each group's bodies.
#pragma once

namespace tolvane {
class Commands;
}

namespace checkpoint {

// init_checkpoints, cancel_init_checkpoints, set_checkpoints_skipped, create_checkpoint.
void register_setup_commands(tolvane::Commands& commands);
// list_checkpoints, get_checkpoint_files, get_file_diff, count_changes_since.
void register_history_commands(tolvane::Commands& commands);
// session_change_status, get_session_changes_file_diff, get_session_draft_file_diff,
// snapshot_folder_to_main.
void register_status_commands(tolvane::Commands& commands);
// restore_checkpoint, discard_file, rename_checkpoint, get_checkpoint_descriptions,
// set_checkpoint_description, import_checkpoint_descriptions.
void register_restore_commands(tolvane::Commands& commands);

}  // namespace checkpoint
