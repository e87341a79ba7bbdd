// The list of known workspaces: the menu's recent entries, the record of opened and closed
// workspaces, removal, the background clean-up, and what the account switch reads to rebuild the
// workspace menus. Only the operations other components call are declared so far, as hooks with
// honest defaults; the lock is real. The class of a listed folder is in classify.h.
//
// Thread-safety: the hooks may be called and set from any thread. `lock::LOCK` guards every read
// and write of the account's `workspace-list.json`; a holder may call `refresh_menus`, which only
// hands the rebuild to the main thread and so never waits for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "lib/hook.h"
#include "lib/result.h"

namespace workspace_list {

// A recently opened workspace, as the Open Recent menu and the numbered workspace entries show it.
struct RecentProject {
    std::string name;
    std::filesystem::path path;
    bool operator==(const RecentProject&) const = default;
};

// The two lists of the menu bar: Open Recent (the recent workspaces of the saved list) and the Go
// menu's places (the first entries of the saved list in its order, one per numbered workspace
// shortcut).
struct MenuViews {
    std::vector<RecentProject> recent;
    std::vector<RecentProject> places;
};

// One entry of the current account's workspace list, in the list's own order.
struct Entry {
    std::string name;
    std::filesystem::path path;
    std::uint64_t last_opened = 0;  // milliseconds since the Unix epoch
    bool operator==(const Entry&) const = default;
};

// The menu bar's two lists for the current account.
// Default: two empty lists, and a debug line says so.
extern tolvane::Hook<MenuViews()> menu_views;

// Records `folder` as opened: moves or adds it to the list with the current time. Returns at once;
// the work and its failures stay in the background. Window creation calls it for every folder.
// Default: does nothing and says so at debug level.
extern tolvane::Hook<void(const std::filesystem::path& folder)> record_workspace_opened;

// Starts the clean-up of entries whose folders are gone on a blocking worker and returns at once;
// a failure is only logged. Window restore starts it once per run.
// Default: does nothing and says so at debug level.
extern tolvane::Hook<void()> clean_up_in_background;

// The entries of the current account's list in list order, read under `lock::LOCK`; a failed read
// is logged and gives no entry. Never fails.
// Default: nothing writes the list yet, so it is empty.
extern tolvane::Hook<std::vector<Entry>()> load;

// Drops every entry whose path is exactly `folder`, saves the list and answers the remaining
// entries as `RecentProject`s in list order; a failure carries its origin
// ("[rs:workspace_list::remove_workspace] ...").
// Default: fails "the workspace list is not built yet" (tagged the same way).
extern tolvane::Hook<tolvane::Result<std::vector<RecentProject>>(const std::filesystem::path& folder)>
    remove_workspace;

// Updates the workspace list when the window of `folder` closes.
// Default: does nothing and says so at debug level.
extern tolvane::Hook<void(const std::filesystem::path& folder)> record_workspace_closed;

namespace lock {
// Held around every read and write of `workspace-list.json`.
extern std::mutex LOCK;
}  // namespace lock

// The current account's workspace list. The caller holds `lock::LOCK`.
// Default: nothing writes `workspace-list.json` yet, so the list is empty (a debug line says so).
extern tolvane::Hook<tolvane::Result<std::vector<Entry>>()> read_entries;

// The entries of a read; a failed read is logged as a warning and gives no entry.
extern tolvane::Hook<std::vector<Entry>(const tolvane::Result<std::vector<Entry>>& read)> logged;

// The ten most recently opened entries, most recent first (equal times keep the list's order).
extern tolvane::Hook<std::vector<RecentProject>(const std::vector<Entry>& entries)> recent;

// Hands the rebuild of the Open Recent menu (`recent`) and of the numbered workspace entries
// (`numbered`, in slot order) to the main thread; answers at once.
// Default: the headless platform has no menu bar; does nothing and says so at debug level.
extern tolvane::Hook<void(const std::vector<RecentProject>& recent, const std::vector<RecentProject>& numbered)>
    refresh_menus;

}  // namespace workspace_list
