// What a pick of a menu item does: some picks act natively (quit, zoom, the settings and what's-new
// windows, the log folder, new workspace, developer annotations), the window actions reach the
// focused window as the event "menu-<id>", and a listed workspace ("recent:<path>", "place:<path>")
// opens on a worker thread after its folder was classified, as long as the signed-in account did
// not change meanwhile.
//
// Thread-safety: `handle_pick`, `focused_window` and the posted part of `open_on_main` run on the
// main thread; `open_listed_workspace` runs on its own worker thread and `open_on_main` is called
// from it. Log lines of the picked-workspace path go to "tolvane_desktop_lib::menu::picks".
#pragma once

#include <optional>
#include <string>

namespace menu::picks {

// A picked listed workspace on its way to a window.
struct PickedWorkspace {
    std::string folder;                  // the id without its "recent:" / "place:" prefix
    std::optional<std::string> account;  // the signed-in account when it was picked
};

// The menu listener: the first matching rule acts; unknown ids are ignored.
// - quit: `close_guard::request_quit`; zoom_in / zoom_out / zoom_reset: `zoom::handle_zoom`;
// - settings, check_update: the settings window; whats_new: the what's-new window;
// - show_logs: `observability::show_logs`;
// - new_workspace: "menu-new_workspace" (null) to the focused workspace window, else
//   `tolvane::open_empty_window`;
// - developer_annotations: the check item's state (unchecked when unreadable) to
//   `open_transcripts::set_developer_annotations`;
// - a window id (`runs_in_window`): to the focused window; `close_chat_tab` closes the settings
//   window when that is the focused one, otherwise "menu-<id>" (null) is emitted to it; nothing
//   happens without a focused window;
// - "recent:<path>", "place:<path>": one detached worker runs `open_listed_workspace` with the
//   current account.
void handle_pick(const std::string& id);

// The first platform window (workspace, settings or another) that has the focus, or none.
std::optional<std::string> focused_window();

// The worker's body: classifies the folder, drops the pick when the account changed (info line
// "menu: the account changed, so the picked workspace does not open"), shows the warning alert of
// a folder that is missing (and drops it from the workspace list; a failure is logged as "menu:
// could not drop the entry: <error>"), inaccessible or unreachable, else `open_on_main`.
void open_listed_workspace(PickedWorkspace request);

// Takes the folder's opened form and posts the opening to the main thread, where (the account
// still the same) a window already on the folder is focused, else an empty focused workspace window
// gets "open-workspace-in-place" with the path, else a new window opens on the folder (a failure
// logged as "menu: failed to open the workspace: <error>").
void open_on_main(PickedWorkspace request);

}  // namespace menu::picks
