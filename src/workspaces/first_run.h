// The first-run migration of an older layout's workspaces into an account's data folder: the
// records of `project-state.json` and `project-storage.json` become one `workspace.json` per real
// folder, the app-wide store becomes `storage.json`, the recent folders `recents.json`; then the
// shares and comments, the conversation titles and the project folders follow. Every step adds
// only what is missing and never rewrites an older file, so a run cut short is simply run again.
//
// Thread-safety: the hooks may be called and set from any thread. `prepare_in` and the steps run
// on the caller's thread; each record change takes `workspaces::LOCK` through `update_in`, and the
// `storage.json` step holds it from its existence check to the end of its write, so a caller must
// not hold it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/hook.h"

namespace workspaces::first_run {

// Every log line of the migration is filed under this target.
inline constexpr const char* TARGET = "tolvane_desktop_lib::workspaces::first_run";

struct Outcome {
    bool records = false;  // the older workspace records were copied (or were copied already)
    bool folders = false;  // the older per-workspace folders were adopted
};

// Copies the older workspace records (skipped when `records_copied`), the shares and comments,
// the titles and the recents, and adopts the older workspace folders from `legacy_root` into
// `data_dir`. Never fails: problems are logged and show in the outcome.
// Default: the whole migration.
extern tolvane::Hook<Outcome(const std::filesystem::path& legacy_root, const std::filesystem::path& data_dir,
                             bool records_copied)>
    prepare_in;

// The gitdir of a session copy of the older layout (`worktrees/<key>/session-*` under `app_data`)
// whose `.git` file reads "gitdir: " and a path whose parent folder is `worktrees`: that parent's
// parent. Default: that reader; none for any other folder, so callers go on to the folder's own
// private repository.
extern tolvane::Hook<std::optional<std::filesystem::path>(const std::filesystem::path& path,
                                                         const std::filesystem::path& app_data)>
    legacy_copy_gitdir;

// Pairs (spelling, workspace path): a written form of a folder's path, and the `path` of the
// record it belongs to.
using Spellings = std::vector<std::pair<std::string, std::string>>;

struct RecordsCopy {
    bool all_copied = true;  // false when the stores were unreadable or any write failed
    Spellings copied;        // (legacy key, workspace path) per saved folder that is a workspace
};

// The older project states and stores of `legacy_root` into the records under `root`, and the
// "app" store into `data_dir`/storage.json when that file does not exist. The keys that open as
// one folder are merged in memory, in ascending byte order, and written in one update, so a failed
// write leaves the whole folder for the next run. A record that existed before gets only missing
// store keys and spellings. None when `project-state.json` exists but cannot be read.
std::optional<RecordsCopy> copy_workspace_records(const std::filesystem::path& legacy_root,
                                                  const std::filesystem::path& data_dir,
                                                  const std::filesystem::path& root);

// Every record's `path` and `saved_as` entries under `root` (records inside an older session
// worktree left out) and the `copied` pairs whose workspace path is such a record's: longest
// spelling first, then ascending bytes of spelling and path; no pair twice.
Spellings known_spellings(const std::filesystem::path& root, const Spellings& copied,
                          const std::filesystem::path& legacy_root);

// `recent-projects.json` into `data_dir`/recents.json when that does not exist: one entry per
// folder as it opens today, the first of each. A file larger than 64 MiB, not UTF-8 or not a list
// of recents, or recents whose workspace list (each entry with its time added) would be larger
// than 64 MiB, is passed over with a warning ("workspaces: the recents are passed over: <path>:
// <reason>"): the workspace list would refuse it. False when the read (for another reason) or the
// write failed (logged).
bool adopt_recents(const std::filesystem::path& legacy_root, const std::filesystem::path& data_dir);

}  // namespace workspaces::first_run
