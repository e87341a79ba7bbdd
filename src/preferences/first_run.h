// The first preferences record of an account, built when its `preferences.json` is created: the
// earlier build's settings files belong to the account that owns the earlier data.
//
// Both operations are hooks: adopting the earlier files belongs to the migration of the earlier
// build's data. Their defaults do only what needs none of those files.
//
// Thread-safety: called by the preferences load with the preferences lock held (the claim of the
// earlier data takes the machine lock after it); the hooks may be set from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "lib/hook.h"
#include "preferences/record.h"

namespace preferences::first_run {

// The earlier build's files this first run would read: `appearance.json`, `ui-prefs.json` and
// `project-storage.json` in the application data folder, and `selection.json`, `selected` and
// `self-hosted.json` in each model folder (the `mastra` agent folder of the machine, when it can
// be had, then `tolvane-model` in the application data folder).
std::vector<std::filesystem::path> legacy_files();

// The account's first record, or none when it cannot be built yet ("not ready": the load then
// keeps the defaults without writing, so that a later build can still adopt the files).
// Default: when none of `legacy_files` exists (nor anything that cannot be checked), asks
// `legacy_layout::data_copy` for the current account, which claims the earlier data when nobody
// has; the owning account gets the default record with an empty `mastra` agent entry, any other
// account (or none) the default record. When one of the files exists: none. Removes no file.
extern tolvane::Hook<std::optional<Preferences>()> from_legacy_files;

// Called after the first record was written: removes the machine's earlier model-selection files
// whose content the record now holds.
// Default: the default first run adopts no file, so there is nothing to remove; says so at debug
// level.
extern tolvane::Hook<void(const Preferences& record)> drop_legacy_model_files;

}  // namespace preferences::first_run
