// The first-run migration of an older layout's workspaces into an account's data folder. Only the
// operation account preparation calls is declared so far, as a hook with an honest default.
//
// Thread-safety: the hook may be called and set from any thread.
#pragma once

#include <filesystem>
#include <optional>

#include "lib/hook.h"

namespace workspaces::first_run {

struct Outcome {
    bool records = false;  // the older workspace records were copied (or were copied already)
    bool folders = false;  // the older per-workspace folders were adopted
};

// Copies the older workspace records (skipped when `records_copied`) and adopts the older
// workspace folders from `legacy_root` into `data_dir`.
// Default: the migration is not built yet, so neither step succeeded; a debug line says so. A
// false success here would mark the migration done for good.
extern tolvane::Hook<Outcome(const std::filesystem::path& legacy_root, const std::filesystem::path& data_dir,
                             bool records_copied)>
    prepare_in;

// The gitdir of a session copy of the older layout (`worktrees/<key>/session-*` under `app_data`)
// whose `.git` file reads "gitdir: " and a path whose parent folder is `worktrees`: that parent's
// parent. Default: the migration is not built yet, so no path is taken for such a copy and callers
// go on to the folder's own private repository.
extern tolvane::Hook<std::optional<std::filesystem::path>(const std::filesystem::path& path,
                                                         const std::filesystem::path& app_data)>
    legacy_copy_gitdir;

}  // namespace workspaces::first_run
