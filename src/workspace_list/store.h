// Inside the workspace list: the file's reader and writer, the one change operation that writes,
// announces and refreshes the menus, the pure steps the changes are made of, and the clean-up.
// Used by the list's hooks, its commands, its benchmark and its tests; other components go through
// workspace_list.h.
//
// Thread-safety: `update`, `clean_up`, `record_opened_at` and `record_closed_at` take
// `lock::LOCK` themselves; `save` and `write_entries_in` are called with it held (or, for
// `write_entries_in`, on a folder no one else writes). The pure steps are safe anywhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ground/result.h"
#include "workspace_list/workspace_list.h"

namespace workspace_list {

using Entries = std::vector<Entry>;

// The file's name in the account data folder, and the older list adopted while it is absent.
inline constexpr const char* LIST_FILE = "workspace-list.json";
inline constexpr const char* LEGACY_FILE = "recents.json";

// The file's bytes: a pretty array of {"name", "path", "last_opened_at"}, "[]" when empty, no
// final line break. Fails "workspace list: cannot serialize: <error>" (a name or path that is
// not valid UTF-8).
tolvane::Result<std::string> serialized(const Entries& entries);

// Writes `entries` to `folder`/workspace-list.json through `write_atomic`. Fails with the
// serialising text or "workspace list: cannot write <log path>: <write_atomic error>".
tolvane::Status write_entries_in(const std::filesystem::path& folder, const Entries& entries);

// Saves `next` when it differs from `previous` (same length and every entry equal: nothing
// happens): writes it, emits "workspace-list-changed" (null) to every window, and calls
// `refresh_menus` when the Open Recent view or the Places view changed. A failure of the write is
// the result, and then nothing is announced or refreshed. The caller holds `lock::LOCK`.
tolvane::Status save(const Entries& previous, const Entries& next);

// Under `lock::LOCK`: reads, applies `change`, saves; answers the new list.
tolvane::Result<Entries> update(const std::function<Entries(const Entries&)>& change);

// The pure steps. `closed` raises the timestamp of every entry whose path is exactly `folder` to
// `now` (never lowers it); `removed` drops them; `reordered` sorts the entries stably by the last
// position of their path in `paths` (unnamed entries after all named ones); `gone_entries` picks
// the entries not shown in a window (`open`) that are session worktree paths or classify Missing
// (`is_missing`, a probe of the file system, asked only for the others); `without` drops every
// entry equal to one of `gone`.
Entries closed(const Entries& entries, const std::filesystem::path& folder, std::uint64_t now);
Entries removed(const Entries& entries, const std::filesystem::path& folder);
Entries reordered(const Entries& entries, const std::vector<std::string>& paths);
Entries gone_entries(const Entries& entries, const std::set<std::string>& open,
                     const std::function<bool(const std::filesystem::path&)>& is_missing);
Entries without(const Entries& entries, const Entries& gone);

// Drops the entries whose folders are gone: probes a snapshot taken by `load` without the lock,
// then under the lock removes only the entries still equal to what was probed, and saves.
tolvane::Result<Entries> clean_up();

// The work of `record_workspace_opened` and `record_workspace_closed` with the time given (ms
// since the epoch), on the calling thread. Failures are logged as warnings.
void record_opened_at(const std::filesystem::path& folder, std::uint64_t now);
void record_closed_at(const std::filesystem::path& folder, std::uint64_t now);

// The wall clock in ms since the epoch (0 before it).
std::uint64_t now_ms();

}  // namespace workspace_list
