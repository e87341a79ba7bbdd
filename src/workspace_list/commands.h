// The workspace list's commands: `get_recent_projects` (the ten newest, after the clean-up),
// `get_workspace_list` (every entry with whether a window shows it), `reorder_workspace_list` and
// `remove_from_workspace_list`; and the listed folders for the deep links. Each command does its
// list work on a blocking task; a task that ends without a result fails tagged with the origin
// `workspace_list::off_main_thread`. Failure texts:
//   reorder: the list's text tagged "[rs:workspace_list::reorder_workspace_list] ..."
//   remove: "[rs:workspace_list::remove_from_workspace_list] workspace list: a window shows the
//           workspace, so it stays", or the list's text tagged with `workspace_list::remove_workspace`
//
// Thread-safety: `register_commands` runs once at start-up, on the main thread; `listed_folders`
// may be called from any thread that does not hold `lock::LOCK`.
#pragma once

#include <filesystem>
#include <vector>

namespace tolvane {
class Commands;
}

namespace workspace_list {

void register_commands(tolvane::Commands& commands);

// The path of every entry of the current account's list, in list order (none when the list
// cannot be read; `load` logs why).
std::vector<std::filesystem::path> listed_folders();

}  // namespace workspace_list
