// The list of known workspaces of the current account, kept in `workspace-list.json` in the
// account data folder: the record of opened and closed workspaces, removal, the clean-up of
// entries whose folders are gone, the Open Recent and Places views the menus show, and what the
// account switch reads to rebuild the workspace menus. The list's own order is the user's (new
// folders join at the end, only a reorder moves entries); recency is each entry's
// `last_opened_at`. Paths are compared as exact text: "/a/b" and "/a/b/" are two workspaces. The
// class of a listed folder is in classify.h; the change operations used by the commands are in
// store.h.
//
// Thread-safety: every function may be called from any thread. `lock::LOCK` guards every read
// and write of the account's `workspace-list.json`; `read_entries` and `refresh_menus` are called
// with it held, the other operations take it themselves. A holder may call `refresh_menus`, which
// only hands the rebuild to the main thread and so never waits for it.
//
// Failure texts (each operation's failure is one of these, or the text of `accounts::data_dir`):
//   "workspace list: cannot read <log path>: <system error>"
//   "workspace list: <log path> does not parse: <reader error>"
//   "workspace list: cannot serialize: <error>"
//   "workspace list: cannot write <log path>: <write_atomic error>"
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ground/result.h"
#include "lib/hook.h"
#include "lib/recent_project.h"

namespace workspace_list {

// A recently opened workspace (the record itself lives with the other records in src/lib).
using RecentProject = tolvane::RecentProject;

// The two lists of the menu bar: Open Recent (the recent workspaces of the saved list) and the Go
// menu's places (the first entries of the saved list in its order, one per numbered workspace
// shortcut).
struct MenuViews {
    std::vector<RecentProject> recent;
    std::vector<RecentProject> places;
};

// One entry of the current account's workspace list, in the list's own order. `name` is the last
// component of the path when the folder was first recorded and never changes; `path` is the
// entry's identity, compared as exact text.
struct Entry {
    std::string name;
    std::filesystem::path path;
    std::uint64_t last_opened_at = 0;  // milliseconds since the Unix epoch; 0 when never recorded
    bool operator==(const Entry& other) const {
        return name == other.name && path.native() == other.path.native() && last_opened_at == other.last_opened_at;
    }
    RecentProject project() const { return {name, path}; }
};

// The menu bar's two lists for the current account: `recent` of the loaded list and its `places`
// view. An unreadable list counts as empty (logged by `load`).
extern tolvane::Hook<MenuViews()> menu_views;

// Records `folder` as opened. Reads the clock on the caller's thread, then returns at once; a
// blocking task skips a session worktree path and a folder that classifies Missing, raises the
// timestamp of every entry with exactly this path and appends a new entry at the end when none
// has it. Failures are logged as warnings. Window creation and moving a window call it.
extern tolvane::Hook<void(const std::filesystem::path& folder)> record_workspace_opened;

// Starts `clean_up` (store.h) on a blocking task and returns at once; a failure is logged as a
// warning. Window restore starts it once per run.
extern tolvane::Hook<void()> clean_up_in_background;

// The entries of the current account's list in list order, read under `lock::LOCK`; a failed read
// is logged (see `logged`) and gives no entry. Never fails.
extern tolvane::Hook<std::vector<Entry>()> load;

// Drops every entry whose path is exactly `folder`, saves the list and answers the remaining
// entries as `RecentProject`s in list order (all of them); a failure carries its origin
// ("[rs:workspace_list::remove_workspace] ...").
extern tolvane::Hook<tolvane::Result<std::vector<RecentProject>>(const std::filesystem::path& folder)>
    remove_workspace;

// Raises the timestamp of `folder`'s entries when its window closes, on the calling thread, under
// `lock::LOCK`; a session worktree path or an unlisted path changes nothing. Failures are logged
// as warnings.
extern tolvane::Hook<void(const std::filesystem::path& folder)> record_workspace_closed;

// `recent` of `load`: the Open Recent view of the current account's list.
std::vector<RecentProject> load_recent();

// The workspace folder of every window in the application state, as exact texts; empty windows
// add nothing. Takes the application state's window lock: never call it with `lock::LOCK` held.
std::set<std::string> open_folders();

// The Places view: the first `shortcuts::workspace_shortcut_count()` entries in list order.
std::vector<RecentProject> places(const std::vector<Entry>& entries);

namespace lock {
// Held around every read and write of `workspace-list.json`.
extern std::mutex LOCK;
}  // namespace lock

// The current account's workspace list. The caller holds `lock::LOCK`. Without a list file, a
// `recents.json` beside it is adopted (its modification time T gives the first item T, the next
// T-1, ...; never below 0) and written as the list; `recents.json` itself is never changed. A
// list file that does not parse is logged (its "does not parse" text, at error level), set aside
// as `workspace-list.json.unreadable` and then treated as missing, so a new list starts; only
// when it cannot be set aside is its text the failure (and the file is never written over).
// Fails with one of the texts above, or with `accounts::data_dir`'s.
extern tolvane::Hook<tolvane::Result<std::vector<Entry>>()> read_entries;

// The entries of a read; a failed read logs its text alone at error level and gives no entry,
// except "no account has signed in" (the ordinary state before the first sign-in), at info level.
extern tolvane::Hook<std::vector<Entry>(const tolvane::Result<std::vector<Entry>>& read)> logged;

// The ten most recently opened entries, most recent first (equal times keep the list's order).
extern tolvane::Hook<std::vector<RecentProject>(const std::vector<Entry>& entries)> recent;

// Announces the list's two menu views after a change: Open Recent (`recent`) and Places
// (`places`, in list order). The caller holds `lock::LOCK`, so announcements follow the order of
// the list's changes; the body must not wait for the main thread. Default: nothing (no menu bar
// follows the list); the menu bar's installation sets its rebuild here
// (`menu::follow_workspace_list`).
extern tolvane::Hook<void(const std::vector<RecentProject>& recent, const std::vector<RecentProject>& places)>
    refresh_menus;

}  // namespace workspace_list
