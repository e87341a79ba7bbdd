// Folder-internal: the file system commands are registered by area, each in the file that holds
// its commands; `filesystem::register_commands` calls them all.
#pragma once

namespace tolvane {
class Commands;
}

namespace filesystem::detail {

// read_directory_tree, read_only_folders, read_only_drafts
void register_tree_commands(tolvane::Commands& commands);
// search_files
void register_search_commands(tolvane::Commands& commands);
// read_file_contents, write_file_contents, get_file_modified, read_file_base64, rename_path,
// delete_path, create_workspace_folder, create_directory, directory_is_empty, path_exists,
// file_exists, reveal_in_finder, open_in_finder
void register_file_commands(tolvane::Commands& commands);
// scan_skills, scan_mcp_scopes
void register_scan_commands(tolvane::Commands& commands);

}  // namespace filesystem::detail
