// Folder-internal: the two commands of the read-only marks, registered with the tree's commands.
#pragma once

namespace tolvane {
class Commands;
}

namespace filesystem::detail {

// read_only_folders {path} -> the home's read-only roots ([] for a path of no open window);
// read_only_drafts {home, paths} -> `home_writability::json_of(blocked_drafts(home, paths))`.
void register_read_only_commands(tolvane::Commands& commands);

}  // namespace filesystem::detail
